// The host's two views of an image: a Picture of 8-bit channels, top row first, which is what
// PNG files, the demo and comparisons work with; and a RawImage, rows in one of the byte layouts
// the filter hands over on load and takes on save. Conversions run in both directions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host_interface/flt_codes.h"
#include "host_interface/flt_records.h"
#include "tga_meaning.h"

namespace tgahost {

// The default limit on a picture's pixel count, for TGA and PNG input alike. Headers can declare
// up to 65535 x 65535 pixels (16 GiB as RGBA) whatever the file's real size; larger pictures than
// this are refused with a message rather than exhausting memory. About 179 million pixels (716 MB
// as RGBA), the figure at which Pillow refuses a picture as a likely bomb; loads may raise or
// lower it.
constexpr uint64_t kDefaultMaxPixels = 178956970;

// The most bytes one picture, raw image or band buffer may take: what size_t holds and a vector
// may be asked for, which in a 32-bit build is 2 GiB, far below the 16 GiB a TGA header can
// declare.
constexpr uint64_t kMaxBufferBytes = static_cast<uint64_t>(PTRDIFF_MAX) < SIZE_MAX
                                         ? static_cast<uint64_t>(PTRDIFF_MAX)
                                         : static_cast<uint64_t>(SIZE_MAX);

// The most pixels a load may be allowed to make: a picture of 4 bytes a pixel must fit one
// buffer, and no header declares more than 65535 x 65535.
constexpr uint64_t kMaxPixelLimit =
    kMaxBufferBytes / 4 < uint64_t{65535} * 65535 ? kMaxBufferBytes / 4 : uint64_t{65535} * 65535;

// The bytes of `rows` rows of `width` pixels of `pixelBytes` bytes, and `rowExtra` more bytes a
// row (a PNG row's filter type), into *bytes; false, and *bytes untouched, when that is more
// than kMaxBufferBytes. Every buffer sized by a width, a height, a band's rows or a depth is
// sized by this, so that no product wraps in a 32-bit size_t.
bool imageBytes(uint64_t width,
                uint64_t pixelBytes,
                uint64_t rows,
                size_t* bytes,
                uint64_t rowExtra = 0);

// imageBytes for the buffers of constructors, which cannot return false: std::bad_alloc when
// the bytes do not fit, which callers already take as a failed allocation.
size_t imageBytesOrThrow(uint64_t width, uint64_t pixelBytes, uint64_t rows, uint64_t rowExtra = 0);

// "268 M pixels" for large counts, the exact count for small ones.
std::string describePixelCount(uint64_t pixels);

// Sizes a picture's or raw image's bytes to n zeros. A fresh block of several megabytes asks
// for 2 MiB pages before its first touch: one page fault instead of 512, which matters most when
// several jobs fault their pictures in under the process's one memory map at once.
void sizePixelBuffer(std::vector<uint8_t>* pixels, size_t n);

// Sizes the bytes to n for a picture whose every row is written before anything reads it: the
// buffer this thread kept from its last picture serves as it is, neither cleared nor faulted in
// again (batch jobs make one picture of the same size after another); else as sizePixelBuffer.
void sizeRowsBuffer(std::vector<uint8_t>* pixels, size_t n);

// 8-bit channels, interleaved, rows top first without padding. channels: 1 grey, 2 grey+alpha,
// 3 RGB, 4 RGBA.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;
  std::vector<uint8_t> pixels;

  Picture() = default;
  Picture(int32_t w, int32_t h, int32_t c);
  Picture(const Picture&) = default;
  Picture(Picture&&) noexcept = default;
  Picture& operator=(const Picture&) = default;
  Picture& operator=(Picture&&) noexcept = default;
  // A buffer of a few megabytes is kept for this thread's next picture (sizeRowsBuffer).
  ~Picture();
  size_t rowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
  uint8_t* row(int32_t y) { return pixels.data() + rowBytes() * static_cast<size_t>(y); }
  const uint8_t* row(int32_t y) const {
    return pixels.data() + rowBytes() * static_cast<size_t>(y);
  }
  bool hasAlpha() const { return channels == 2 || channels == 4; }
};

// The same picture with `channels` channels: grey becomes R = G = B = grey, colour becomes grey
// by its luma (BT.601 weights), missing alpha is 255, and dropped alpha is simply dropped.
Picture withChannels(const Picture& picture, int32_t channels);

// Row layouts as the filter delivers them (the file's own bytes) or takes them for saving.
enum class Layout {
  Indexed8,     // 1 byte: index into `palette`
  Grey8,        // 1 byte: grey level
  GreyAlpha16,  // 2 bytes: grey, alpha (grey-scale files of 16 bits)
  Bgr555,       // 2 bytes little-endian: blue bits 0-4, green 5-9, red 10-14, bit 15 attribute
  Bgr24,        // 3 bytes: blue, green, red
  Bgra32,       // 4 bytes: blue, green, red, alpha
};

// How toPicture shows the alpha the layout holds. Stored: the layout's own rule (below);
// Ignore: no alpha channel; Straight: the alpha as stored (bit 15 of Bgr555 when alphaBit, even
// if no pixel sets it); Premultiplied: as Straight, colour divided by alpha.
enum class AlphaUse { Stored, Ignore, Straight, Premultiplied };

int32_t bytesPerPixel(Layout layout);
// The same layout as the meaning library names it.
TgaMeaningLayout meaningLayout(Layout layout);

struct RawImage {
  int32_t width = 0;
  int32_t height = 0;
  Layout layout = Layout::Bgr24;
  // Bgr555: bit 15 is alpha (set = opaque) rather than an attribute to ignore.
  bool alphaBit = false;
  // Indexed8: the palette entries' fourth byte is alpha (32-bit colour-map entries).
  bool paletteAlpha = false;
  AlphaUse alphaUse = AlphaUse::Stored;
  // Order of the rows in `pixels`: VIEW_TOP_FIRST or VIEW_BOTTOM_FIRST.
  int32_t viewPerspective = VIEW_TOP_FIRST;
  std::vector<PaletteEntry> palette;  // Indexed8: always 256 entries, unused ones zero
  std::vector<uint8_t> pixels;        // height rows of rowBytes(), no padding

  size_t rowBytes() const {
    return static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel(layout));
  }
  // Row y of the picture counted from the top, wherever the row order puts it.
  size_t storageIndex(int32_t y) const {
    return static_cast<size_t>(viewPerspective == VIEW_BOTTOM_FIRST ? height - 1 - y : y);
  }
  uint8_t* row(int32_t y) { return pixels.data() + rowBytes() * storageIndex(y); }
  const uint8_t* row(int32_t y) const { return pixels.data() + rowBytes() * storageIndex(y); }
};

// 5-bit channel values of 15/16-bit pixels widened to 8 bits by repeating the top bits, so 0 and
// 31 reach 0 and 255 (the meaning library's rule, which colour-map entries follow too). narrow5
// takes the top 5 bits, which undoes this widening and the filter's v x 8 exactly.
inline uint8_t widen5(uint32_t v) {
  return tgaMeaningWiden5(v);
}
constexpr uint32_t narrow5(uint8_t c) {
  return static_cast<uint32_t>(c) >> 3;
}

// The picture a raw image shows, top row first. Channels follow what the layout holds: Indexed8
// gives RGB (RGBA with paletteAlpha), Grey8 grey, GreyAlpha16 grey+alpha, Bgr555 RGB (RGBA with
// alphaBit, unless no pixel sets the bit: files that declare the bit but never set it would
// otherwise be invisible), Bgr24 RGB, Bgra32 RGBA; then alphaUse applies.
Picture toPicture(const RawImage& raw);

// toPicture one row at a time: the channels the picture of `raw` has (the layout's rule for
// Bgr555 looks at raw.pixels), and one row of raw.width pixels in raw's layout converted into
// `out` (raw.width x channels bytes) by raw's palette and alphaUse, through the meaning library.
int32_t pictureChannels(const RawImage& raw);
void convertRawRow(const RawImage& raw, int32_t channels, const uint8_t* row, uint8_t* out);

// The picture in the layout that fltSave writes at `depth` (8, 16, 24 or 32), top row first:
// 8 gives Indexed8 with an exact palette when the picture has at most 256 colours and a
// median-cut one otherwise (alpha dropped); 16 gives Bgr555 with bit 15 set where alpha is at
// least 128; 24 gives Bgr24 (alpha dropped); 32 gives Bgra32 (alpha 255 where there was none).
RawImage fromPicture(const Picture& picture, int32_t depth);

// The layout fltSave takes at `depth`: Indexed8, Bgr555 (bit 15 alpha), Bgr24 or Bgra32.
Layout saveLayout(int32_t depth);

// Row y of the picture in a direct-colour layout of saveLayout (Bgr555, Bgr24 or Bgra32), as
// fromPicture converts it, into out (width x bytesPerPixel bytes). Indexed rows come from a
// Quantizer.
void convertRow(const Picture& picture, int32_t y, Layout layout, uint8_t* out);

}  // namespace tgahost
