/*
 * Builds TGA files by appending to one growing byte vector, so an area's offset is simply the
 * vector's length just before the area goes in. picture24 lays down header and pixels, directory
 * and extension append their areas and return where they began, and footer takes those offsets and
 * so has to come last. Numbers are stored low byte first, and offsets and sizes go in as given,
 * without a check against the file.
 */
#include "tga_areas.h"

#include <string.h>

#include "tga_file.h"

namespace kit {

namespace {

void put16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes* out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

TgaBuilder TgaBuilder::picture24(uint16_t width, uint16_t height) {
  Bytes pixels(size_t{width} * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<uint8_t>(i * 7);
  return TgaBuilder{tgaFile(imageHeader(2, 24, width, height), {}, pixels)};
}

void TgaBuilder::add(const Bytes& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

uint32_t TgaBuilder::directory(const std::vector<DeveloperTag>& tags) {
  const uint32_t where = at();
  put16(&bytes, static_cast<uint32_t>(tags.size()));
  for (const DeveloperTag& t : tags) {
    put16(&bytes, t.tag);
    put32(&bytes, t.offset);
    put32(&bytes, t.size);
  }
  return where;
}

uint32_t TgaBuilder::extension(uint32_t table, uint32_t stamp, const Bytes& author) {
  const uint32_t where = at();
  Bytes area(495, 0);
  area[0] = 495 & 0xFF;
  area[1] = 495 >> 8;
  if (!author.empty()) memcpy(&area[2], author.data(), author.size());
  for (int i = 0; i < 4; ++i) {
    area[482 + i] = static_cast<uint8_t>(table >> (8 * i));
    area[486 + i] = static_cast<uint8_t>(stamp >> (8 * i));
  }
  add(area);
  return where;
}

void TgaBuilder::footer(uint32_t extension, uint32_t developer) {
  add(tgaFooter(extension, developer));
}

Bytes tagsNamingTheWholeFile(uint16_t count) {
  TgaBuilder b = TgaBuilder::picture24(1, 1);
  // The tags name a size that covers themselves and the footer, so it is worked out before either
  // exists: for two tags, 21 + 2 + 20 + 26 = 69 bytes.
  const uint32_t size = b.at() + 2 + 10 * uint32_t{count} + 26;
  std::vector<DeveloperTag> tags;
  for (uint16_t i = 0; i < count; ++i)
    tags.push_back({i, 0, size});
  b.footer(0, b.directory(tags));
  return b.bytes;
}

}  // namespace kit
