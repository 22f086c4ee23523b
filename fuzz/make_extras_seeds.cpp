// Seeds for fuzz_host_extras: small TGA files whose TGA 2.0 areas lie in the ways a hostile file
// does (a developer tag far past the end, tags naming the whole file, tags over one another and
// over the pixels, more tags than a reading keeps, a colour-correction table over the header, a
// stamp inside the extension area), and one whose areas are all in places of their own.
// Usage: make_extras_seeds DIR
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes* out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

struct Tag {
  uint32_t tag, offset, size;
};

// width x height at 24 bits, then the bytes to come.
Bytes picture(uint8_t width, uint8_t height) {
  Bytes file(18, 0);
  file[2] = 2;
  file[12] = width;
  file[14] = height;
  file[16] = 24;
  for (size_t i = 0; i < size_t{width} * height * 3; ++i)
    file.push_back(static_cast<uint8_t>(i * 7));
  return file;
}

uint32_t directory(Bytes* file, const std::vector<Tag>& tags) {
  const uint32_t at = static_cast<uint32_t>(file->size());
  put16(file, static_cast<uint32_t>(tags.size()));
  for (const Tag& t : tags) {
    put16(file, t.tag);
    put32(file, t.offset);
    put32(file, t.size);
  }
  return at;
}

uint32_t extension(Bytes* file, uint32_t table, uint32_t stamp, const Bytes& author = {}) {
  const uint32_t at = static_cast<uint32_t>(file->size());
  Bytes area(495, 0);
  area[0] = 0xEF;
  area[1] = 0x01;
  if (!author.empty()) memcpy(&area[2], author.data(), author.size());
  memcpy(&area[482], &table, 4);
  memcpy(&area[486], &stamp, 4);
  file->insert(file->end(), area.begin(), area.end());
  return at;
}

void footer(Bytes* file, uint32_t extensionAt, uint32_t developerAt) {
  put32(file, extensionAt);
  put32(file, developerAt);
  static const char kSignature[] = "TRUEVISION-XFILE.";
  file->insert(file->end(), kSignature, kSignature + sizeof kSignature);
}

bool write(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool good = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && good;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_extras_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, Bytes>> seeds;
  {
    Bytes f = picture(1, 1);
    const uint32_t d = directory(&f, {{7, 0x10000000, 0xF0000000}});
    footer(&f, 0, d);
    seeds.push_back({"tag-past-the-end", f});
  }
  {
    Bytes f = picture(1, 1);
    const uint32_t size = static_cast<uint32_t>(f.size()) + 2 + 10 * 40 + 26;
    std::vector<Tag> tags;
    for (uint32_t i = 0; i < 40; ++i)
      tags.push_back({i, 0, size});
    const uint32_t d = directory(&f, tags);
    footer(&f, 0, d);
    seeds.push_back({"tags-naming-the-whole-file", f});
  }
  {
    Bytes f = picture(2, 2);
    const uint32_t at = static_cast<uint32_t>(f.size());
    f.insert(f.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    const uint32_t d = directory(&f, {{1, at, 4}, {2, at + 2, 4}, {3, at + 6, 4}, {4, 20, 6}});
    footer(&f, 0, d);
    seeds.push_back({"tags-over-one-another-and-the-pixels", f});
  }
  {
    Bytes f = picture(1, 1);
    const uint32_t at = static_cast<uint32_t>(f.size());
    std::vector<Tag> tags;
    for (uint32_t i = 0; i < 100; ++i) {
      f.push_back(static_cast<uint8_t>(i));
      tags.push_back({i, at + i, 1});
    }
    const uint32_t d = directory(&f, tags);
    footer(&f, 0, d);
    seeds.push_back({"more-tags-than-a-reading-keeps", f});
  }
  {
    Bytes f = picture(16, 16);
    const uint32_t x = extension(&f, 1, 0);
    footer(&f, x, 0);
    seeds.push_back({"table-over-the-header", f});
  }
  {
    Bytes f = picture(4, 4);
    const uint32_t x = static_cast<uint32_t>(f.size());
    extension(&f, 0, x + 2, {2, 2});
    footer(&f, x, 0);
    seeds.push_back({"stamp-inside-the-extension-area", f});
  }
  {
    Bytes f = picture(4, 4);
    const uint32_t tag = static_cast<uint32_t>(f.size());
    f.insert(f.end(), {'o', 'w', 'n'});
    const uint32_t table = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 2048; ++i)
      f.push_back(static_cast<uint8_t>(i * 3));
    const uint32_t stamp = static_cast<uint32_t>(f.size());
    f.insert(f.end(), {2, 2});
    f.insert(f.end(), 12, 9);
    const uint32_t d = directory(&f, {{9, tag, 3}});
    const uint32_t x = extension(&f, table, stamp);
    footer(&f, x, d);
    seeds.push_back({"areas-of-their-own", f});
  }
  for (const auto& seed : seeds)
    if (!write(dir + "/" + seed.first + ".tga", seed.second)) {
      fprintf(stderr, "make_extras_seeds: cannot write %s/%s.tga\n", dir.c_str(),
              seed.first.c_str());
      return 1;
    }
  return 0;
}
