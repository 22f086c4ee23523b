// Seeds for fuzz_host_extras: small TGA files whose TGA 2.0 areas lie in the ways a hostile file
// does (a developer tag far past the end, tags naming the whole file, tags over one another and
// over the pixels, more tags than a reading keeps, a colour-correction table over the header, a
// stamp inside the extension area), and one whose areas are all in places of their own.
// Usage: make_extras_seeds DIR
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/kit/tga_areas.h"

namespace {

using kit::Bytes;
using Builder = kit::TgaBuilder;
using Tag = kit::DeveloperTag;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_extras_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, Bytes>> seeds;
  {
    Builder f = Builder::picture24(1, 1);
    const uint32_t d = f.directory({{7, 0x10000000, 0xF0000000}});
    f.footer(0, d);
    seeds.push_back({"tag-past-the-end", f.bytes});
  }
  seeds.push_back({"tags-naming-the-whole-file", kit::tagsNamingTheWholeFile(40)});
  {
    Builder f = Builder::picture24(2, 2);
    const uint32_t at = f.at();
    f.add({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    const uint32_t d = f.directory({{1, at, 4}, {2, at + 2, 4}, {3, at + 6, 4}, {4, 20, 6}});
    f.footer(0, d);
    seeds.push_back({"tags-over-one-another-and-the-pixels", f.bytes});
  }
  {
    Builder f = Builder::picture24(1, 1);
    const uint32_t at = f.at();
    std::vector<Tag> tags;
    for (uint16_t i = 0; i < 100; ++i) {
      f.bytes.push_back(static_cast<uint8_t>(i));
      tags.push_back({i, at + i, 1});
    }
    const uint32_t d = f.directory(tags);
    f.footer(0, d);
    seeds.push_back({"more-tags-than-a-reading-keeps", f.bytes});
  }
  {
    Builder f = Builder::picture24(16, 16);
    const uint32_t x = f.extension(1, 0);
    f.footer(x, 0);
    seeds.push_back({"table-over-the-header", f.bytes});
  }
  {
    Builder f = Builder::picture24(4, 4);
    const uint32_t x = f.at();
    f.extension(0, x + 2, {2, 2});
    f.footer(x, 0);
    seeds.push_back({"stamp-inside-the-extension-area", f.bytes});
  }
  {
    Builder f = Builder::picture24(4, 4);
    const uint32_t tag = f.at();
    f.add({'o', 'w', 'n'});
    const uint32_t table = f.at();
    for (int i = 0; i < 2048; ++i)
      f.bytes.push_back(static_cast<uint8_t>(i * 3));
    const uint32_t stamp = f.at();
    f.add({2, 2});
    f.add(Bytes(12, 9));
    const uint32_t d = f.directory({{9, tag, 3}});
    const uint32_t x = f.extension(table, stamp);
    f.footer(x, d);
    seeds.push_back({"areas-of-their-own", f.bytes});
  }
  for (const auto& seed : seeds)
    if (!kit::writeBytes(dir + "/" + seed.first + ".tga", seed.second)) {
      fprintf(stderr, "make_extras_seeds: cannot write %s/%s.tga\n", dir.c_str(),
              seed.first.c_str());
      return 1;
    }
  return 0;
}
