#include "picture.h"

#include <string.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define TGAHOST_SSSE3_ROWS 1
#endif

#include <iterator>
#include <new>

#include "quantize.h"

namespace tgahost {

std::string describePixelCount(uint64_t pixels) {
  if (pixels >= 10000000) return std::to_string((pixels + 500000) / 1000000) + " M pixels";
  return std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels");
}

// A kept buffer would hide a use after free from the memory checkers. Windows runs thread-local
// destructors under its loader lock: nothing is kept there either.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TGAHOST_KEEPS_PIXELS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define TGAHOST_KEEPS_PIXELS 0
#endif
#endif
#ifndef TGAHOST_KEEPS_PIXELS
#define TGAHOST_KEEPS_PIXELS 1
#endif

namespace {

#if TGAHOST_KEEPS_PIXELS
// The pixel buffer of the last picture this thread let go, for its next one. A fresh buffer of
// megabytes is a mapping of its own or the top of malloc's heap: each new picture would fault
// in and clear every page again, and with several jobs the faults queue for the process's
// memory map. Small buffers cost little to get; large ones are given back, so that a job under
// an address-space limit never holds a kept buffer besides the one it works in.
constexpr size_t kKeptPixelsMin = size_t{1} << 20;
constexpr size_t kKeptPixelsMax = size_t{16} << 20;
thread_local std::vector<uint8_t> tKeptPixels;

// The kept buffer in *pixels when it holds n bytes without wasting more than as much again;
// otherwise the kept buffer is given back before a new one is made.
bool takeKeptPixels(std::vector<uint8_t>* pixels, size_t n) {
  const size_t kept = tKeptPixels.capacity();
  if (kept == 0) return false;
  const bool fits = kept >= n && kept / 2 <= n;
  if (fits) pixels->swap(tKeptPixels);
  std::vector<uint8_t>().swap(tKeptPixels);
  return fits;
}
#else
bool takeKeptPixels(std::vector<uint8_t>*, size_t) {
  return false;
}
#endif

}  // namespace

Picture::~Picture() {
#if TGAHOST_KEEPS_PIXELS
  const size_t bytes = pixels.capacity();
  if (bytes >= kKeptPixelsMin && bytes <= kKeptPixelsMax && bytes >= tKeptPixels.capacity())
    tKeptPixels.swap(pixels);
#endif
}

void sizeRowsBuffer(std::vector<uint8_t>* pixels, size_t n) {
  // What the kept buffer held is overwritten row by row; only bytes beyond its size are cleared.
  if (takeKeptPixels(pixels, n))
    pixels->resize(n);
  else
    sizePixelBuffer(pixels, n);
}

void sizePixelBuffer(std::vector<uint8_t>* pixels, size_t n) {
  if (takeKeptPixels(pixels, n)) {
    pixels->assign(n, 0);
    return;
  }
#if !defined(_WIN32) && defined(MADV_HUGEPAGE)
  constexpr size_t kHuge = size_t{2} << 20;
  if (n >= 2 * kHuge && pixels->capacity() < n) {
    std::vector<uint8_t> fresh;
    fresh.reserve(n);
    // The whole 2 MiB pages inside the block, before anything touches them.
    uint8_t* const start = fresh.data();
    const size_t lead = (kHuge - reinterpret_cast<uintptr_t>(start) % kHuge) % kHuge;
    const size_t span = n > lead ? (n - lead) / kHuge * kHuge : 0;
    if (span > 0) madvise(start + lead, span, MADV_HUGEPAGE);
    fresh.resize(n);
    pixels->swap(fresh);
    return;
  }
#endif
  pixels->assign(n, 0);
}

bool imageBytes(uint64_t width,
                uint64_t pixelBytes,
                uint64_t rows,
                size_t* bytes,
                uint64_t rowExtra) {
  // Each step is checked before it is taken, in 64 bits whatever size_t is.
  if (rowExtra > kMaxBufferBytes) return false;
  if (pixelBytes != 0 && width > (kMaxBufferBytes - rowExtra) / pixelBytes) return false;
  const uint64_t rowBytes = width * pixelBytes + rowExtra;
  if (rowBytes != 0 && rows > kMaxBufferBytes / rowBytes) return false;
  *bytes = static_cast<size_t>(rowBytes * rows);
  return true;
}

size_t imageBytesOrThrow(uint64_t width, uint64_t pixelBytes, uint64_t rows, uint64_t rowExtra) {
  size_t bytes = 0;
  if (!imageBytes(width, pixelBytes, rows, &bytes, rowExtra)) throw std::bad_alloc();
  return bytes;
}

Picture::Picture(int32_t w, int32_t h, int32_t c) : width(w), height(h), channels(c) {
  if (w < 0 || h < 0 || c < 0) throw std::bad_alloc();
  sizePixelBuffer(&pixels, imageBytesOrThrow(static_cast<uint64_t>(w), static_cast<uint64_t>(c),
                                             static_cast<uint64_t>(h)));
}

namespace {

// withChannels for `count` pixels of inChannels channels at `in`, into `out`.
void pixelsWithChannels(const uint8_t* in,
                        int32_t inChannels,
                        size_t count,
                        int32_t channels,
                        uint8_t* out) {
  const bool fromGrey = inChannels <= 2;
  const bool toGrey = channels <= 2;
  const bool inAlpha = inChannels == 2 || inChannels == 4;
  const bool outAlpha = channels == 2 || channels == 4;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = in + i * static_cast<size_t>(inChannels);
    uint8_t* d = out + i * static_cast<size_t>(channels);
    uint8_t r = s[0], g = s[0], b = s[0];
    if (!fromGrey) {
      r = s[0];
      g = s[1];
      b = s[2];
    }
    const uint8_t alpha = inAlpha ? s[inChannels - 1] : 255;
    if (toGrey) {
      d[0] =
          fromGrey ? s[0] : static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
    } else {
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
    if (outAlpha) d[channels - 1] = alpha;
  }
}

}  // namespace

Picture withChannels(const Picture& picture, int32_t channels) {
  if (picture.channels == channels) return picture;
  Picture out(picture.width, picture.height, channels);
  pixelsWithChannels(picture.pixels.data(), picture.channels,
                     static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height),
                     channels, out.pixels.data());
  return out;
}

namespace {

// Where a layout's alpha comes from, when it has any.
enum class LayoutAlpha { None, Palette, Always, Bit15 };

// What each layout is: the meaning library's name for it, its bytes a pixel, its alpha.
struct LayoutFacts {
  Layout layout;
  TgaMeaningLayout meaning;
  int32_t bytes;
  LayoutAlpha alpha;
};

// In the order of Layout, so that a layout's value finds its entry.
constexpr LayoutFacts kLayouts[] = {
    {Layout::Indexed8, TGA_MEANING_LAYOUT_INDEXED8, 1, LayoutAlpha::Palette},
    {Layout::Grey8, TGA_MEANING_LAYOUT_GREY8, 1, LayoutAlpha::None},
    {Layout::GreyAlpha16, TGA_MEANING_LAYOUT_GREY_ALPHA16, 2, LayoutAlpha::Always},
    {Layout::Bgr555, TGA_MEANING_LAYOUT_BGR555, 2, LayoutAlpha::Bit15},
    {Layout::Bgr24, TGA_MEANING_LAYOUT_BGR24, 3, LayoutAlpha::None},
    {Layout::Bgra32, TGA_MEANING_LAYOUT_BGRA32, 4, LayoutAlpha::Always},
};

constexpr bool layoutsInOrder() {
  for (size_t i = 0; i < std::size(kLayouts); ++i)
    if (static_cast<size_t>(kLayouts[i].layout) != i) return false;
  return std::size(kLayouts) == static_cast<size_t>(Layout::Bgra32) + 1;
}
static_assert(layoutsInOrder(), "kLayouts holds every layout once, in the order of Layout");

const LayoutFacts* factsOf(Layout layout) {
  const auto i = static_cast<size_t>(layout);
  return i < std::size(kLayouts) ? &kLayouts[i] : nullptr;
}

// The meaning library's alpha uses, in the order of AlphaUse.
constexpr TgaMeaningAlphaUse kAlphaUses[] = {
    TGA_MEANING_ALPHA_USE_STORED, TGA_MEANING_ALPHA_USE_IGNORE, TGA_MEANING_ALPHA_USE_STRAIGHT,
    TGA_MEANING_ALPHA_USE_PREMULTIPLIED};
static_assert(std::size(kAlphaUses) == static_cast<size_t>(AlphaUse::Premultiplied) + 1,
              "kAlphaUses holds every alpha use");

TgaMeaningAlphaUse meaningAlphaUse(AlphaUse use) {
  const auto i = static_cast<size_t>(use);
  return i < std::size(kAlphaUses) ? kAlphaUses[i] : TGA_MEANING_ALPHA_USE_STORED;
}

bool anyAlphaBitSet(const RawImage& raw) {
  for (size_t i = 1; i < raw.pixels.size(); i += 2)
    if (raw.pixels[i] & 0x80) return true;
  return false;
}

// Whether the layout's alpha is there for this picture (tgaMeaningChannels' layoutAlpha).
bool layoutAlphaOf(const RawImage& raw, LayoutAlpha alpha) {
  switch (alpha) {
    case LayoutAlpha::Palette:
      return raw.paletteAlpha;
    case LayoutAlpha::Always:
      return true;
    case LayoutAlpha::Bit15:
      // Without alphaBit the bit is an attribute whatever the alpha use; with it, the meaning
      // library's rule for bit 15 decides.
      return raw.alphaBit &&
             tgaMeaningBit15IsAlpha(1, meaningAlphaUse(raw.alphaUse), anyAlphaBitSet(raw));
    case LayoutAlpha::None:
      break;
  }
  return false;
}

}  // namespace

int32_t bytesPerPixel(Layout layout) {
  const LayoutFacts* facts = factsOf(layout);
  return facts ? facts->bytes : 0;
}

TgaMeaningLayout meaningLayout(Layout layout) {
  const LayoutFacts* facts = factsOf(layout);
  return facts ? facts->meaning : TGA_MEANING_LAYOUT_NONE;
}

int32_t pictureChannels(const RawImage& raw) {
  const LayoutFacts* facts = factsOf(raw.layout);
  const bool layoutAlpha = facts && layoutAlphaOf(raw, facts->alpha);
  return tgaMeaningChannels(meaningLayout(raw.layout), layoutAlpha, meaningAlphaUse(raw.alphaUse));
}

void convertRawRow(const RawImage& raw, int32_t channels, const uint8_t* s, uint8_t* d) {
  uint8_t palette[256][4] = {};
  for (size_t i = 0; i < raw.palette.size() && i < 256; ++i) {
    palette[i][0] = raw.palette[i].red;
    palette[i][1] = raw.palette[i].green;
    palette[i][2] = raw.palette[i].blue;
    palette[i][3] = raw.palette[i].fourth;
  }
  const bool alpha = channels == 2 || channels == 4;
  const TgaMeaningAlpha mode = !alpha ? TGA_MEANING_ALPHA_NONE
                               : raw.alphaUse == AlphaUse::Premultiplied
                                   ? TGA_MEANING_ALPHA_PREMULTIPLIED
                                   : TGA_MEANING_ALPHA_STRAIGHT;
  tgaMeaningConvertPixels(meaningLayout(raw.layout), mode, palette, 0, raw.width, s, channels, d);
}

Picture toPicture(const RawImage& raw) {
  Picture out(raw.width, raw.height, pictureChannels(raw));
  for (int32_t y = 0; y < raw.height; ++y)
    convertRawRow(raw, out.channels, raw.row(y), out.row(y));
  return out;
}

Layout saveLayout(int32_t depth) {
  switch (depth) {
    case 8:
      return Layout::Indexed8;
    case 16:
      return Layout::Bgr555;
    case 24:
      return Layout::Bgr24;
    default:
      return Layout::Bgra32;
  }
}

namespace {

#if defined(TGAHOST_SSSE3_ROWS)
// The pixels swapRedBlue's shuffle converted: all but the last six or fewer.
__attribute__((target("ssse3"))) size_t swapRedBlueShuffled(const uint8_t* s,
                                                            uint8_t* out,
                                                            size_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t x = 0;
  for (; 3 * x + 16 <= 3 * width; x += 5)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + 3 * x),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x)), order));
  return x;
}
#endif

// RGB to BGR, `width` pixels.
void swapRedBlue(const uint8_t* s, uint8_t* out, size_t width) {
  size_t x = 0;
#if defined(TGAHOST_SSSE3_ROWS)
  // Five pixels a step on processors with SSSE3's byte shuffle: sixteen bytes read and written,
  // the last of them written again by the next step (or the loop below).
  static const bool kShuffle = __builtin_cpu_supports("ssse3");
  if (kShuffle) x = swapRedBlueShuffled(s, out, width);
#endif
  for (; x < width; ++x) {
    out[3 * x] = s[3 * x + 2];
    out[3 * x + 1] = s[3 * x + 1];
    out[3 * x + 2] = s[3 * x];
  }
}

}  // namespace

void convertRow(const Picture& picture, int32_t y, Layout layout, uint8_t* out) {
  const uint8_t* s = picture.row(y);
  const int32_t c = picture.channels;
  const size_t width = static_cast<size_t>(picture.width);
  // The common cases without a test per pixel: colour pictures to 24 or 32 bits.
  if (c == 3 && layout == Layout::Bgr24) {
    swapRedBlue(s, out, width);
    return;
  }
  if (c == 4 && layout == Layout::Bgra32) {
    for (size_t x = 0; x < width; ++x, s += 4, out += 4) {
      out[0] = s[2];
      out[1] = s[1];
      out[2] = s[0];
      out[3] = s[3];
    }
    return;
  }
  const bool grey = c <= 2;
  const size_t n = static_cast<size_t>(bytesPerPixel(layout));
  for (int32_t x = 0; x < picture.width; ++x, s += c, out += n) {
    const uint8_t r = s[0];
    const uint8_t g = grey ? s[0] : s[1];
    const uint8_t b = grey ? s[0] : s[2];
    const uint8_t alpha = picture.hasAlpha() ? s[c - 1] : 255;
    if (layout == Layout::Bgr555) {
      const uint32_t v =
          (narrow5(r) << 10) | (narrow5(g) << 5) | narrow5(b) | (alpha >= 128 ? 0x8000u : 0u);
      out[0] = static_cast<uint8_t>(v);
      out[1] = static_cast<uint8_t>(v >> 8);
    } else {
      out[0] = b;
      out[1] = g;
      out[2] = r;
      if (n == 4) out[3] = alpha;
    }
  }
}

RawImage fromPicture(const Picture& picture, int32_t depth) {
  RawImage raw;
  raw.width = picture.width;
  raw.height = picture.height;
  raw.viewPerspective = VIEW_TOP_FIRST;
  raw.layout = saveLayout(depth);
  raw.alphaBit = raw.layout == Layout::Bgr555;
  sizePixelBuffer(&raw.pixels, imageBytesOrThrow(static_cast<uint64_t>(raw.width),
                                                 static_cast<uint64_t>(bytesPerPixel(raw.layout)),
                                                 static_cast<uint64_t>(raw.height)));
  if (raw.layout == Layout::Indexed8) {
    const Quantizer quantizer(picture);
    raw.palette = quantizer.palette();
    raw.palette.resize(256, PaletteEntry{0, 0, 0, 0});
    for (int32_t y = 0; y < raw.height; ++y)
      quantizer.indexRow(picture, y, raw.row(y));
    return raw;
  }
  for (int32_t y = 0; y < raw.height; ++y)
    convertRow(picture, y, raw.layout, raw.row(y));
  return raw;
}

}  // namespace tgahost
