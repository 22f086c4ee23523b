/*
 * Translates between RawImage, whose pixels sit in one of six stored layouts, and Picture, which
 * keeps 8-bit samples in red, green, blue order with alpha last. On the way in, toPicture settles
 * the channel count with channelsShown, unpacks row by row, then undoes premultiplied alpha. On
 * the way out, fromPicture takes a layout from the depth and either maps rows to a palette through
 * Quantizer or packs them with convertRow.
 */
#include "picture.h"

#include <string.h>

#include "quantize.h"
#include "tga_meaning.h"

namespace tgahost {

// From ten million up the count is rounded to the nearest million: 10,499,999 gives "10 M pixels"
// and 10,500,000 gives "11 M pixels".
std::string describePixelCount(uint64_t pixels) {
  if (pixels >= 10000000) return std::to_string((pixels + 500000) / 1000000) + " M pixels";
  return std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels");
}

// Each factor is widened before multiplying, because the product can pass the int32_t range: 30000
// x 30000 x 4 is 3,600,000,000.
Picture::Picture(int32_t w, int32_t h, int32_t c)
    : width(w),
      height(h),
      channels(c),
      pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(c)) {}

// Alpha that the target lacks is dropped, not blended in; alpha that the source lacks becomes 255.
Picture withChannels(const Picture& picture, int32_t channels) {
  if (picture.channels == channels) return picture;
  Picture out(picture.width, picture.height, channels);
  const size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  const bool fromGrey = picture.channels <= 2;
  const bool toGrey = channels <= 2;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = &picture.pixels[i * static_cast<size_t>(picture.channels)];
    uint8_t* d = &out.pixels[i * static_cast<size_t>(channels)];
    uint8_t r = s[0], g = s[0], b = s[0];
    if (!fromGrey) {
      r = s[0];
      g = s[1];
      b = s[2];
    }
    const uint8_t alpha = picture.hasAlpha() ? s[picture.channels - 1] : 255;
    if (toGrey) {
      // The weights add up to 1000 and the 500 rounds to nearest, so white stays 255 and pure red
      // gives (76245 + 500) / 1000 = 76.
      d[0] =
          fromGrey ? s[0] : static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
    } else {
      d[0] = r;
      d[1] = g;
      d[2] = b;
    }
    if (out.hasAlpha()) d[channels - 1] = alpha;
  }
  return out;
}

int32_t bytesPerPixel(Layout layout) {
  switch (layout) {
    case Layout::Indexed8:
    case Layout::Grey8:
      return 1;
    case Layout::GreyAlpha16:
    case Layout::Bgr555:
      return 2;
    case Layout::Bgr24:
      return 3;
    case Layout::Bgra32:
      return 4;
  }
  return 0;
}

const char* layoutName(Layout layout) {
  switch (layout) {
    case Layout::Indexed8:
      return "8-bit colour-mapped";
    case Layout::Grey8:
      return "8-bit grey";
    case Layout::GreyAlpha16:
      return "16-bit grey+alpha";
    case Layout::Bgr555:
      return "16-bit 5-5-5";
    case Layout::Bgr24:
      return "24-bit BGR";
    case Layout::Bgra32:
      return "32-bit BGRA";
  }
  return "?";
}

namespace {

uint32_t word16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// Pixels are stored low byte first, so the odd offsets hold the high bytes, whose 0x80 is bit 15
// of the pixel.
bool anyAlphaBitSet(const RawImage& raw) {
  for (size_t i = 1; i < raw.pixels.size(); i += 2)
    if (raw.pixels[i] & 0x80) return true;
  return false;
}

int32_t layoutChannels(const RawImage& raw) {
  switch (raw.layout) {
    case Layout::Indexed8:
      return raw.paletteAlpha ? 4 : 3;
    case Layout::Grey8:
      return 1;
    case Layout::GreyAlpha16:
      return 2;
    case Layout::Bgr555:
      // The bit counts as alpha only if some pixel sets it; with all of them clear, the whole
      // picture would come out transparent.
      return raw.alphaBit && anyAlphaBitSet(raw) ? 4 : 3;
    case Layout::Bgr24:
      return 3;
    case Layout::Bgra32:
      return 4;
  }
  return 4;
}

int32_t channelsShown(const RawImage& raw) {
  const int32_t channels = layoutChannels(raw);
  if (raw.alphaUse == AlphaUse::Stored) return channels;
  // Dropping alpha turns 4 channels into 3 and 2 into 1. For the uses left after this, a 5-5-5
  // image with alphaBit gets 4 channels even when no pixel sets the bit.
  if (raw.alphaUse == AlphaUse::Ignore)
    return channels == 2 || channels == 4 ? channels - 1 : channels;
  return raw.layout == Layout::Bgr555 && raw.alphaBit ? 4 : channels;
}

// The last sample of each pixel is taken as its alpha and left unchanged, so this must run only on
// 2 or 4 channels; with 3, blue would be read as alpha.
void unpremultiplyPicture(Picture* picture) {
  const size_t c = static_cast<size_t>(picture->channels);
  for (size_t i = 0; i + c <= picture->pixels.size(); i += c) {
    uint8_t* p = &picture->pixels[i];
    for (size_t k = 0; k + 1 < c; ++k)
      p[k] = unpremultiplied(p[k], p[c - 1]);
  }
}

}  // namespace

Picture toPicture(const RawImage& raw) {
  Picture out(raw.width, raw.height, channelsShown(raw));
  const size_t c = static_cast<size_t>(out.channels);
  for (int32_t y = 0; y < raw.height; ++y) {
    const uint8_t* s = raw.row(y);
    uint8_t* d = out.row(y);
    for (int32_t x = 0; x < raw.width; ++x, d += c) {
      switch (raw.layout) {
        case Layout::Indexed8: {
          const PaletteEntry& e = raw.palette[s[x]];
          d[0] = e.red;
          d[1] = e.green;
          d[2] = e.blue;
          if (c == 4) d[3] = e.fourth;
          break;
        }
        case Layout::Grey8:
          d[0] = s[x];
          break;
        case Layout::GreyAlpha16:
          d[0] = s[2 * x];
          if (c == 2) d[1] = s[2 * x + 1];
          break;
        case Layout::Bgr555: {
          const uint32_t v = word16(s + 2 * x);
          // The shifts leave higher bits in place, so widen5 must use only the low five: 0xFC00 >>
          // 10 is 63, of which red is 31, and bit 15 makes alpha 255.
          d[0] = widen5(v >> 10);
          d[1] = widen5(v >> 5);
          d[2] = widen5(v);
          if (c == 4) d[3] = (v & 0x8000u) ? 255 : 0;
          break;
        }
        case Layout::Bgr24:
          d[0] = s[3 * x + 2];
          d[1] = s[3 * x + 1];
          d[2] = s[3 * x];
          break;
        case Layout::Bgra32:
          d[0] = s[4 * x + 2];
          d[1] = s[4 * x + 1];
          d[2] = s[4 * x];
          if (c == 4) d[3] = s[4 * x + 3];
          break;
      }
    }
  }
  if (raw.alphaUse == AlphaUse::Premultiplied && out.hasAlpha()) unpremultiplyPicture(&out);
  return out;
}

// Depth 8 means a palette even for a grey picture, and a depth not listed falls to 32 bits.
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

// The layout must be Bgr555, Bgr24 or Bgra32: outside the 5-5-5 case three bytes are written per
// pixel, whatever n is.
void convertRow(const Picture& picture, int32_t y, Layout layout, uint8_t* out) {
  const uint8_t* s = picture.row(y);
  const int32_t c = picture.channels;
  const bool grey = c <= 2;
  const size_t n = static_cast<size_t>(bytesPerPixel(layout));
  for (int32_t x = 0; x < picture.width; ++x, s += c, out += n) {
    const uint8_t r = s[0];
    const uint8_t g = grey ? s[0] : s[1];
    const uint8_t b = grey ? s[0] : s[2];
    const uint8_t alpha = picture.hasAlpha() ? s[c - 1] : 255;
    if (layout == Layout::Bgr555) {
      // Alpha shrinks to one bit, set from 128 up. The low byte goes first, as word16 reads it
      // back.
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
  // Sized only once the dimensions and layout are set, as rowBytes works from the image's own
  // fields.
  raw.pixels.resize(raw.rowBytes() * static_cast<size_t>(raw.height));
  if (raw.layout == Layout::Indexed8) {
    const Quantizer quantizer(picture);
    raw.palette = quantizer.palette();
    // Padding to 256 entries gives every possible index byte an entry to look up in toPicture.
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
