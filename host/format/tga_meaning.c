/* One reading of a TGA file: header, where each part lies, the pixel data's extent, TGA 2.0
 * areas, and the verdict; then the rows as the file means them. See tga_meaning.h. */
#if !defined(_WIN32)
#define _FILE_OFFSET_BITS 64
#define _POSIX_C_SOURCE 200809L
#endif

#include "tga_meaning.h"

#include <stdio.h>
#include <string.h>

#define FOOTER_BYTES 26u
#define READ_BUFFER_BYTES 16384u

static const char kSignature[] = TGA_MEANING_FOOTER_SIGNATURE; /* with its terminating zero */

/* ---- reading ---- */

/* A window over the source, so that packet scans read in blocks. */
typedef struct Reader {
  const TgaMeaningSource* source;
  uint64_t start; /* file offset of buffer[0] */
  size_t fill;
  int failed; /* a read returned -1 */
  uint8_t buffer[READ_BUFFER_BYTES];
} Reader;

/* n bytes at offset, all inside the file; 0 when they are not all there. */
static int readExact(Reader* r, uint64_t offset, size_t n, void* out) {
  const TgaMeaningSource* s = r->source;
  size_t done = 0;
  if (offset > s->size || n > s->size - offset) return 0;
  while (done < n) {
    const int64_t got = s->read(s->context, offset + done, (uint8_t*)out + done, n - done);
    if (got < 0) r->failed = 1;
    if (got <= 0) return 0;
    done += (size_t)got;
  }
  return 1;
}

/* The byte at offset (inside the file), through the buffer; 0 when it cannot be read. */
static int byteAt(Reader* r, uint64_t offset, uint8_t* out) {
  if (offset < r->start || offset >= r->start + r->fill) {
    const uint64_t left = r->source->size > offset ? r->source->size - offset : 0;
    const size_t n = left < READ_BUFFER_BYTES ? (size_t)left : READ_BUFFER_BYTES;
    r->start = offset;
    r->fill = 0;
    if (n == 0 || !readExact(r, offset, n, r->buffer)) return 0;
    r->fill = n;
  }
  *out = r->buffer[offset - r->start];
  return 1;
}

/* n bytes at offset (n at most the buffer's size), through the buffer: where they are in it, or
 * NULL when they are not all in the file. */
static const uint8_t* bytesAt(Reader* r, uint64_t offset, size_t n) {
  uint8_t first;
  if (offset < r->start || offset + n > r->start + r->fill) {
    r->fill = 0; /* byteAt fills from offset */
    if (!byteAt(r, offset, &first)) return NULL;
    if (offset + n > r->start + r->fill) return NULL;
  }
  return r->buffer + (offset - r->start);
}

static uint16_t word16(const uint8_t* p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t word32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Notes a problem; returns 0 so that a step can end with it. */
static int problem(TgaMeaning* m, int kind, uint64_t offset, uint64_t value, uint64_t value2) {
  if (m->problemCount < TGA_MEANING_MAX_PROBLEMS) {
    TgaMeaningProblem* p = &m->problems[m->problemCount];
    p->kind = kind;
    p->offset = offset;
    p->value = value;
    p->value2 = value2;
  }
  ++m->problemCount;
  return 0;
}

/* Keeps the first reason a file is refused; returns 0 so that a step can end with it. */
static int refuse(TgaMeaning* m, TgaMeaningRefusal why) {
  if (m->refusal == TGA_MEANING_REFUSAL_NONE) m->refusal = why;
  return 0;
}

/* ---- the header and what it declares ---- */

static void parseHeader(const uint8_t* b, TgaMeaningHeader* h) {
  h->idLength = b[0];
  h->colorMapType = b[1];
  h->imageType = b[2];
  h->colorMapFirst = word16(b + 3);
  h->colorMapLength = word16(b + 5);
  h->colorMapEntrySize = b[7];
  h->xOrigin = word16(b + 8);
  h->yOrigin = word16(b + 10);
  h->width = word16(b + 12);
  h->height = word16(b + 14);
  h->pixelDepth = b[16];
  h->descriptor = b[17];
}

static int colorMapped(const TgaMeaningHeader* h) {
  return h->imageType == 1 || h->imageType == 9;
}

/* What the filter's header check and probe refuse, in the order they look. */
static int checkHeader(TgaMeaning* m) {
  const TgaMeaningHeader* h = &m->header;
  const uint8_t t = h->imageType;
  if (h->colorMapType > 1) return refuse(m, TGA_MEANING_REFUSAL_COLOR_MAP_TYPE);
  if (!(t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11))
    return refuse(m, TGA_MEANING_REFUSAL_IMAGE_TYPE);
  if (colorMapped(h) && h->pixelDepth != 8) return refuse(m, TGA_MEANING_REFUSAL_INDEXED_DEPTH);
  if (colorMapped(h) && h->colorMapType == 0 && h->colorMapLength == 0)
    return refuse(m, TGA_MEANING_REFUSAL_NO_COLOR_MAP);
  if (h->pixelDepth != 8 && h->pixelDepth != 15 && h->pixelDepth != 16 && h->pixelDepth != 24 &&
      h->pixelDepth != 32)
    return refuse(m, TGA_MEANING_REFUSAL_PIXEL_DEPTH);
  return 1;
}

/* The layout the filter delivers rows in; NONE for depths that have no meaning here. */
static TgaMeaningLayout layoutOf(const TgaMeaningHeader* h) {
  const uint8_t d = h->pixelDepth;
  switch (h->imageType) {
    case 1:
    case 9:
      return TGA_MEANING_LAYOUT_INDEXED8;
    case 3:
    case 11:
      if (d == 8) return TGA_MEANING_LAYOUT_GREY8;
      if (d == 15 || d == 16) return TGA_MEANING_LAYOUT_GREY_ALPHA16;
      return TGA_MEANING_LAYOUT_NONE;
    case 2:
    case 10:
      if (d == 8) return TGA_MEANING_LAYOUT_GREY8; /* the filter gives these a grey ramp */
      if (d == 15 || d == 16) return TGA_MEANING_LAYOUT_BGR555;
      if (d == 24) return TGA_MEANING_LAYOUT_BGR24;
      if (d == 32) return TGA_MEANING_LAYOUT_BGRA32;
      return TGA_MEANING_LAYOUT_NONE;
    default:
      return TGA_MEANING_LAYOUT_NONE;
  }
}

/* One colour-map entry of 15, 16, 24 or 32 bits as red, green, blue, alpha (alpha only from
 * 32-bit entries; 0 otherwise, as the filter stores it). */
static void mapEntry(const uint8_t* e, uint8_t entrySize, uint8_t* rgba) {
  rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
  if (entrySize == 15 || entrySize == 16) {
    const uint32_t v = word16(e);
    rgba[0] = tgaMeaningWiden5(v >> 10);
    rgba[1] = tgaMeaningWiden5(v >> 5);
    rgba[2] = tgaMeaningWiden5(v);
  } else if (entrySize == 24 || entrySize == 32) {
    rgba[0] = e[2];
    rgba[1] = e[1];
    rgba[2] = e[0];
    if (entrySize == 32) rgba[3] = e[3];
  }
}

/* The colour map: where it is, its first bytes, the palette it means (file entry j is palette
 * index first + j), and what the filter refuses of a map that the pixels index. */
static void readColorMap(Reader* r, TgaMeaning* m) {
  const TgaMeaningHeader* h = &m->header;
  const uint32_t entryBytes = (h->colorMapEntrySize + 7u) / 8u;
  uint64_t available;
  uint32_t j;
  /* A colour-mapped image that declares entries carries its map whatever the type byte says. */
  m->colorMapPresent =
      h->colorMapType == 1 || (colorMapped(h) && h->colorMapType == 0 && h->colorMapLength > 0);
  m->colorMapOffset = 18u + h->idLength;
  m->colorMapBytes = m->colorMapPresent ? (uint64_t)h->colorMapLength * entryBytes : 0;
  m->pixelDataOffset = m->colorMapOffset + m->colorMapBytes;
  if (!m->colorMapPresent) return;
  available = m->fileBytes > m->colorMapOffset ? m->fileBytes - m->colorMapOffset : 0;
  m->colorMapBytesStored =
      (uint32_t)(m->colorMapBytes < sizeof m->colorMap ? m->colorMapBytes : sizeof m->colorMap);
  if (m->colorMapBytesStored > available) m->colorMapBytesStored = (uint32_t)available;
  if (!readExact(r, m->colorMapOffset, m->colorMapBytesStored, m->colorMap))
    m->colorMapBytesStored = 0;
  /* The filter reads a map the pixels index (8 bits or fewer) in one piece of at most 1024 bytes
   * and 256 entries. */
  if (h->pixelDepth <= 8 && h->colorMapLength > 0) {
    if (h->colorMapLength > 256) refuse(m, TGA_MEANING_REFUSAL_COLOR_MAP_COUNT);
    if (m->colorMapBytes > 1024) refuse(m, TGA_MEANING_REFUSAL_COLOR_MAP_BYTES);
    if (available < m->colorMapBytes) refuse(m, TGA_MEANING_REFUSAL_COLOR_MAP_CUT);
  }
  if (entryBytes == 0) return;
  for (j = 0; j < h->colorMapLength; ++j) {
    const uint32_t index = h->colorMapFirst + j;
    if (index > 255 || (j + 1u) * entryBytes > m->colorMapBytesStored) break;
    mapEntry(m->colorMap + (size_t)j * entryBytes, h->colorMapEntrySize, m->palette[index]);
  }
}

/* ---- the pixel data ---- */

/* Statistics over the present pixels that the layout calls for. */
/* Levels an 8-bit channel may move and still be the same picture: the rounding of 5-bit
 * channels widened. */
#define ASSOCIATION_TOLERANCE 8u

typedef struct PixelStats {
  int indices;        /* colour-mapped: track indices */
  int bit15;          /* 15/16-bit true-colour: count pixels by bit 15 */
  unsigned alphaByte; /* the alpha byte's place in a pixel (grey+alpha 1, BGRA 3); 0: none */
  uint32_t mapFirst, mapEnd;
} PixelStats;

static int looksAtPixels(const PixelStats* st) {
  return st->indices || st->bit15 || st->alphaByte;
}

static void countPixel(TgaMeaning* m, const PixelStats* st, const uint8_t* pixel, uint64_t times) {
  if (st->indices) {
    const uint8_t index = pixel[0];
    if ((int32_t)index > m->largestIndex) m->largestIndex = index;
    if (index < st->mapFirst || index >= st->mapEnd) m->pixelsBeyondMap += times;
  }
  if (st->bit15) {
    if (pixel[1] & 0x80)
      m->pixelsBit15Set += times;
    else
      m->pixelsBit15Clear += times;
  }
  if (st->alphaByte) {
    const uint8_t alpha = pixel[st->alphaByte];
    if (alpha != 255) m->alphaBytesNot255 += times;
    if (alpha == 0) m->alphaBytesZero += times;
    if (alpha != 0 && alpha != 255) {
      /* The colour kept through 8-bit premultiplication and back, both steps truncating, as
       * readers that associate alpha on reading return it. */
      const unsigned channels = st->alphaByte == 3 ? 3u : 1u;
      unsigned c, worst = 0;
      for (c = 0; c < channels; ++c) {
        const unsigned v = pixel[c], kept = (v * alpha / 255u) * 255u / alpha;
        if (v - kept > worst) worst = v - kept;
      }
      if (worst > ASSOCIATION_TOLERANCE) m->alphaBytesAssociationLossy += times;
    }
  }
}

static void measureUncompressed(Reader* r,
                                TgaMeaning* m,
                                uint64_t available,
                                const PixelStats* st) {
  const TgaMeaningHeader* h = &m->header;
  const uint64_t bpp = (h->pixelDepth + 7u) / 8u;
  const uint64_t pixels = (uint64_t)h->width * h->height;
  uint64_t i;
  m->pixelBytesNeeded = pixels * bpp;
  m->pixelBytesPresent = available < m->pixelBytesNeeded ? available : m->pixelBytesNeeded;
  m->pixelsPresent = bpp ? m->pixelBytesPresent / bpp : 0;
  if (!looksAtPixels(st)) return;
  if (bpp > 4) return;
  for (i = 0; i < m->pixelsPresent; ++i) {
    uint8_t pixel[4] = {0, 0, 0, 0};
    const uint8_t* stored = bytesAt(r, m->pixelDataOffset + i * bpp, (size_t)bpp);
    if (!stored) return;
    memcpy(pixel, stored, (size_t)bpp);
    countPixel(m, st, pixel, 1);
  }
}

/* A packet that runs on past the end of its row, into the next one. */
static void noteRowCrossing(TgaMeaning* m, uint8_t packet) {
  if (packet & 0x80)
    ++m->runPacketsCrossingRows;
  else
    ++m->rawPacketsCrossingRows;
}

/* The pixels of the packet at `at` (its header byte) that lie inside the picture, `inPicture`
 * of them: a run's one pixel that many times, or a raw packet's first that many. */
static void countPacketPixels(Reader* r,
                              TgaMeaning* m,
                              const PixelStats* st,
                              uint8_t packet,
                              uint64_t at,
                              uint64_t bpp,
                              uint64_t inPicture) {
  uint8_t pixel[4] = {0, 0, 0, 0};
  uint64_t p, k;
  if (packet & 0x80) {
    for (k = 0; k < bpp; ++k)
      byteAt(r, at + 1 + k, &pixel[k]);
    countPixel(m, st, pixel, inPicture);
    return;
  }
  for (p = 0; p < inPicture; ++p) {
    for (k = 0; k < bpp; ++k)
      byteAt(r, at + 1 + p * bpp + k, &pixel[k]);
    countPixel(m, st, pixel, 1);
  }
}

/* Walks the packets (a header byte, then one pixel or n pixels) until every pixel is covered or
 * the data ends; notes packets that cross rows and what the last one covers past the picture. */
static void measureRunLength(Reader* r, TgaMeaning* m, uint64_t available, const PixelStats* st) {
  const TgaMeaningHeader* h = &m->header;
  const uint64_t bpp = (h->pixelDepth + 7u) / 8u;
  const uint64_t width = h->width;
  const uint64_t pixels = width * h->height;
  const uint64_t start = m->pixelDataOffset;
  const int look = looksAtPixels(st);
  uint64_t covered = 0, used = 0;
  while (covered < pixels && bpp > 0 && bpp <= 4) {
    uint8_t packet = 0;
    uint64_t count, bytes, inPicture, rest;
    if (used >= available || !byteAt(r, start + used, &packet)) break;
    count = (packet & 0x7Fu) + 1u;
    bytes = 1 + ((packet & 0x80) ? bpp : count * bpp);
    inPicture = pixels - covered < count ? pixels - covered : count;
    if (used + bytes > available) {
      /* The last packet is cut short: it still gives the pixels whose bytes are there. */
      rest = available - used - 1;
      inPicture = (packet & 0x80) ? (rest >= bpp ? inPicture : 0)
                                  : (rest / bpp < inPicture ? rest / bpp : inPicture);
    }
    if (width > 0 && covered % width + count > width &&
        covered + (width - covered % width) < pixels)
      noteRowCrossing(m, packet);
    if (look && inPicture > 0) countPacketPixels(r, m, st, packet, start + used, bpp, inPicture);
    /* The count is what the packet declares, whether or not its bytes are all there. */
    if (covered + count > pixels) m->pixelsPastPicture = covered + count - pixels;
    if (used + bytes > available) {
      covered += inPicture;
      used = available;
      break;
    }
    used += bytes;
    covered += count;
  }
  m->pixelsPresent = covered < pixels ? covered : pixels;
  m->pixelBytesPresent = used;
  m->pixelBytesNeeded = covered < pixels ? 0 : used; /* unknown while packets are missing */
}

/* ---- TGA 2.0 areas ---- */

/* A zero-terminated string field; 0 when no zero ends it inside the field. */
static int stringField(const uint8_t* p, size_t n, char* out) {
  const void* zero = memchr(p, 0, n);
  if (!zero) return 0;
  memcpy(out, p, (size_t)((const uint8_t*)zero - p) + 1);
  return 1;
}

/* The extension area's fields from its bytes; 0 when a string field has no terminating zero. */
static int extensionFields(const uint8_t* e, TgaMeaningExtension* x) {
  int terminated = 1, i;
  terminated &= stringField(e + 2, 41, x->author);
  for (i = 0; i < 4; ++i)
    terminated &= stringField(e + 43 + 81 * (size_t)i, 81, x->comments[i]);
  for (i = 0; i < 6; ++i)
    x->date[i] = word16(e + 367 + 2 * (size_t)i);
  terminated &= stringField(e + 379, 41, x->jobName);
  for (i = 0; i < 3; ++i)
    x->jobTime[i] = word16(e + 420 + 2 * (size_t)i);
  terminated &= stringField(e + 426, 41, x->software);
  if (!terminated) return 0;
  x->softwareVersion = word16(e + 467);
  x->softwareLetter = (char)(e[469] == 0 ? ' ' : e[469]);
  x->keyColor = word32(e + 470);
  x->pixelAspect[0] = word16(e + 474);
  x->pixelAspect[1] = word16(e + 476);
  x->gamma[0] = word16(e + 478);
  x->gamma[1] = word16(e + 480);
  x->colorCorrectionOffset = word32(e + 482);
  x->postageStampOffset = word32(e + 486);
  x->scanLineOffset = word32(e + 490);
  x->attributeType = e[494];
  return 1;
}

/* The areas a valid extension area points to: the postage stamp's size is read; each that lies
 * outside the file or inside the pixel data is a problem. */
static void checkExtensionAreas(Reader* r, TgaMeaning* m, uint64_t areasEnd, uint64_t pixelEnd) {
  TgaMeaningExtension* x = &m->extension;
  uint8_t stamp[2];
  if (x->postageStampOffset != 0) {
    if (x->postageStampOffset >= pixelEnd && (uint64_t)x->postageStampOffset + 2 <= areasEnd &&
        readExact(r, x->postageStampOffset, 2, stamp)) {
      x->postageStamp = 1;
      x->postageStampWidth = stamp[0];
      x->postageStampHeight = stamp[1];
    } else {
      problem(m, TGA_MEANING_PROBLEM_POSTAGE_STAMP, x->postageStampOffset, 0, 0);
    }
  }
  if (x->scanLineOffset != 0 &&
      (x->scanLineOffset < pixelEnd || x->scanLineOffset + 4ull * m->header.height > areasEnd))
    problem(m, TGA_MEANING_PROBLEM_SCAN_LINE_TABLE, x->scanLineOffset, 0, 0);
  if (x->colorCorrectionOffset != 0 &&
      (x->colorCorrectionOffset < pixelEnd || x->colorCorrectionOffset + 2048ull > areasEnd))
    problem(m, TGA_MEANING_PROBLEM_COLOR_CORRECTION, x->colorCorrectionOffset, 0, 0);
}

static int readExtension(Reader* r, TgaMeaning* m, uint64_t areasEnd, uint64_t pixelEnd) {
  const uint64_t at = m->extensionOffset;
  TgaMeaningExtension* x = &m->extension;
  uint8_t e[TGA_MEANING_EXTENSION_BYTES];
  if (at + TGA_MEANING_EXTENSION_BYTES > areasEnd)
    return problem(m, TGA_MEANING_PROBLEM_EXTENSION_OUTSIDE, at, 0, 0);
  if (at < pixelEnd) return problem(m, TGA_MEANING_PROBLEM_EXTENSION_OVERLAPS, at, pixelEnd, 0);
  if (!readExact(r, at, TGA_MEANING_EXTENSION_BYTES, e))
    return problem(m, TGA_MEANING_PROBLEM_EXTENSION_OUTSIDE, at, 0, 0);
  x->size = word16(e);
  if (x->size != TGA_MEANING_EXTENSION_BYTES)
    return problem(m, TGA_MEANING_PROBLEM_EXTENSION_SIZE, at, x->size, 0);
  if (!extensionFields(e, x)) {
    memset(x, 0, sizeof *x);
    return problem(m, TGA_MEANING_PROBLEM_EXTENSION_STRING, at, 0, 0);
  }
  m->extensionValid = 1;
  checkExtensionAreas(r, m, areasEnd, pixelEnd);
  return 1;
}

/* Lists the developer directory; returns the nearest tag offset at or after pixelEnd (or
 * `nearest` unchanged), which bounds the trailing bytes. */
static uint64_t readDeveloper(Reader* r,
                              TgaMeaning* m,
                              uint64_t areasEnd,
                              uint64_t pixelEnd,
                              uint64_t nearest) {
  const uint64_t at = m->developerOffset;
  uint8_t two[2];
  uint64_t tags, i;
  if (at + 2 > areasEnd || !readExact(r, at, 2, two)) {
    problem(m, TGA_MEANING_PROBLEM_DEVELOPER_OUTSIDE, at, 0, 0);
    return nearest;
  }
  if (at < pixelEnd) {
    problem(m, TGA_MEANING_PROBLEM_DEVELOPER_OVERLAPS, at, 0, 0);
    return nearest;
  }
  tags = word16(two);
  if (at + 2 + 10 * tags > areasEnd) {
    problem(m, TGA_MEANING_PROBLEM_DEVELOPER_TOO_MANY, at, tags, 0);
    return nearest;
  }
  for (i = 0; i < tags; ++i) {
    uint8_t p[10];
    TgaMeaningDeveloperTag tag;
    if (!readExact(r, at + 2 + 10 * i, 10, p)) {
      problem(m, TGA_MEANING_PROBLEM_DEVELOPER_OUTSIDE, at, 0, 0);
      return nearest;
    }
    tag.tag = word16(p);
    tag.offset = word32(p + 2);
    tag.size = word32(p + 6);
    if (tag.offset > areasEnd || tag.size > areasEnd - tag.offset)
      problem(m, TGA_MEANING_PROBLEM_DEVELOPER_TAG, tag.offset, tag.tag, tag.size);
    if (i < TGA_MEANING_MAX_DEVELOPER_TAGS) m->developerTags[i] = tag;
    if (tag.offset >= pixelEnd && tag.offset < nearest) nearest = tag.offset;
  }
  m->developerTagCount = (uint32_t)tags;
  m->developerValid = 1;
  return nearest;
}

/* ---- alpha ---- */

static TgaMeaningAlphaUse alphaUseOf(const TgaMeaning* m) {
  if (!m->extensionValid) return TGA_MEANING_ALPHA_USE_STORED;
  switch (m->extension.attributeType) {
    case 0:
    case 1:
    case 2:
      return TGA_MEANING_ALPHA_USE_IGNORE;
    case 3:
      return TGA_MEANING_ALPHA_USE_STRAIGHT;
    case 4:
      return TGA_MEANING_ALPHA_USE_PREMULTIPLIED;
    default:
      return TGA_MEANING_ALPHA_USE_STORED;
  }
}

int32_t tgaMeaningChannels(TgaMeaningLayout layout, int layoutAlpha, TgaMeaningAlphaUse use) {
  const int grey = layout == TGA_MEANING_LAYOUT_GREY8 || layout == TGA_MEANING_LAYOUT_GREY_ALPHA16;
  return (grey ? 1 : 3) + (layoutAlpha && use != TGA_MEANING_ALPHA_USE_IGNORE ? 1 : 0);
}

int tgaMeaningBit15IsAlpha(int declared, TgaMeaningAlphaUse use, int anySet) {
  const int said =
      use == TGA_MEANING_ALPHA_USE_STRAIGHT || use == TGA_MEANING_ALPHA_USE_PREMULTIPLIED;
  return said || (declared && anySet);
}

static void decideAlpha(TgaMeaning* m) {
  int layoutAlpha = 0;
  switch (m->layout) {
    case TGA_MEANING_LAYOUT_INDEXED8:
      /* The fourth byte of 4-byte entries is alpha. */
      layoutAlpha = (m->header.colorMapEntrySize + 7) / 8 == 4;
      break;
    case TGA_MEANING_LAYOUT_GREY_ALPHA16:
    case TGA_MEANING_LAYOUT_BGRA32:
      layoutAlpha = 1;
      break;
    case TGA_MEANING_LAYOUT_BGR555:
      layoutAlpha = m->header.pixelDepth == 16 &&
                    tgaMeaningBit15IsAlpha(m->alphaBits != 0, m->alphaUse, m->alphaBitSet);
      break;
    default:
      break;
  }
  m->channels = tgaMeaningChannels(m->layout, layoutAlpha, m->alphaUse);
  /* Fourth bytes all 0 that nothing says are alpha mean a writer that left them unset, not a
   * picture nobody can see. */
  if (m->layout == TGA_MEANING_LAYOUT_BGRA32 && m->alphaUse == TGA_MEANING_ALPHA_USE_STORED &&
      m->pixelsPresent > 0 && m->alphaBytesZero == m->pixelsPresent) {
    m->channels = 3;
    m->zeroAlphaIgnored = 1;
  }
  if (m->channels == 2 || m->channels == 4)
    m->alpha = m->alphaUse == TGA_MEANING_ALPHA_USE_PREMULTIPLIED ? TGA_MEANING_ALPHA_PREMULTIPLIED
                                                                  : TGA_MEANING_ALPHA_STRAIGHT;
  else
    m->alpha = TGA_MEANING_ALPHA_NONE;
}

void tgaMeaningKeepZeroAlpha(TgaMeaning* m) {
  if (!m || !m->zeroAlphaIgnored) return;
  m->zeroAlphaIgnored = 0;
  m->channels = 4;
  m->alpha = TGA_MEANING_ALPHA_STRAIGHT;
}

/* ---- reading a file ---- */

/* Measures the pixel data within `available` bytes. Data that ends early in a file with a
 * footer is measured again up to the end of the file: pixel data whose last pixel (and its
 * packet's header) is also the footer's first bytes is whole, as the filter and most readers
 * read it, and the overlap is a problem of its own. Data that needs more of the footer than
 * that ends early, and stays truncated. */
static void measurePixels(Reader* r, TgaMeaning* m, uint64_t available, const PixelStats* st) {
  const uint64_t pixels = (uint64_t)m->header.width * m->header.height;
  const uint64_t whole = m->fileBytes > m->pixelDataOffset ? m->fileBytes - m->pixelDataOffset : 0;
  const int again = m->footer && whole > available;
  TgaMeaning before, cut;
  if (again) before = *m;
  if (m->runLength)
    measureRunLength(r, m, available, st);
  else
    measureUncompressed(r, m, available, st);
  if (!again || m->pixelsPresent >= pixels || r->failed) return;
  cut = *m;
  *m = before;
  if (m->runLength)
    measureRunLength(r, m, whole, st);
  else
    measureUncompressed(r, m, whole, st);
  if (m->pixelsPresent >= pixels && m->pixelBytesPresent > available &&
      m->pixelBytesPresent - available <= (m->header.pixelDepth + 7u) / 8u + m->runLength) {
    problem(m, TGA_MEANING_PROBLEM_PIXELS_INTO_FOOTER, m->pixelDataOffset + available,
            m->pixelBytesPresent - available, 0);
    return;
  }
  {
    const uint64_t needed = m->pixelsPresent >= pixels && m->pixelBytesPresent > available
                                ? m->pixelBytesPresent - available
                                : 0;
    *m = cut;
    m->footerBytesAsPixels = needed;
  }
}

/* The image ID, as much of it as the file holds; one cut short refuses the file. */
static void readImageId(Reader* r, TgaMeaning* m) {
  m->imageIdBytes = m->header.idLength;
  if (m->fileBytes < 18u + m->imageIdBytes) m->imageIdBytes = (uint32_t)(m->fileBytes - 18);
  if (!readExact(r, 18, m->imageIdBytes, m->imageId)) m->imageIdBytes = 0;
  if (m->imageIdBytes < m->header.idLength) {
    problem(m, TGA_MEANING_PROBLEM_IMAGE_ID_CUT, 18, m->header.idLength, 0);
    refuse(m, TGA_MEANING_REFUSAL_IMAGE_ID_CUT);
  }
}

/* The footer, when the file ends with one; returns where the file's areas end: before the
 * footer, or at the end of the file. */
static uint64_t readFooter(Reader* r, TgaMeaning* m) {
  uint8_t foot[FOOTER_BYTES];
  if (m->fileBytes < 18 + FOOTER_BYTES ||
      !readExact(r, m->fileBytes - FOOTER_BYTES, FOOTER_BYTES, foot) ||
      memcmp(foot + 8, kSignature, sizeof kSignature) != 0)
    return m->fileBytes;
  m->footer = 1;
  m->extensionOffset = word32(foot);
  m->developerOffset = word32(foot + 4);
  return m->fileBytes - FOOTER_BYTES;
}

/* The pixel data, measured and looked through: how much of it there is, how many rows are
 * whole, and what its pixels hold. */
static void readPixels(Reader* r, TgaMeaning* m, uint64_t areasEnd) {
  PixelStats stats;
  /* The pixel data reaches as far as the header declares (or its packets need), whatever the
   * footer says: an area that starts before that overlaps it. */
  const uint64_t available = areasEnd > m->pixelDataOffset ? areasEnd - m->pixelDataOffset : 0;
  stats.indices = m->layout == TGA_MEANING_LAYOUT_INDEXED8;
  stats.bit15 = m->layout == TGA_MEANING_LAYOUT_BGR555;
  stats.alphaByte = m->layout == TGA_MEANING_LAYOUT_BGRA32         ? 3u
                    : m->layout == TGA_MEANING_LAYOUT_GREY_ALPHA16 ? 1u
                                                                   : 0u;
  stats.mapFirst = m->header.colorMapFirst;
  stats.mapEnd =
      m->colorMapPresent ? (uint32_t)m->header.colorMapFirst + m->header.colorMapLength : 0;
  measurePixels(r, m, available, &stats);
  m->alphaBitSet = m->header.pixelDepth == 16 && m->pixelsBit15Set > 0;
  m->rowsComplete =
      m->header.width ? (uint32_t)(m->pixelsPresent / m->header.width) : m->header.height;
  if (m->rowsComplete > m->header.height) m->rowsComplete = m->header.height;
}

/* The extension area and the developer directory, and the trailing bytes: what lies between the
 * pixel data and the first TGA 2.0 area (or the end). */
static void readAreas(Reader* r, TgaMeaning* m, uint64_t areasEnd) {
  const uint64_t pixelEnd = m->pixelDataOffset + m->pixelBytesPresent;
  uint64_t nearest = areasEnd > pixelEnd ? areasEnd : pixelEnd;
  int i;
  if (m->extensionOffset != 0) readExtension(r, m, areasEnd, pixelEnd);
  {
    const uint64_t areas[5] = {m->extensionOffset, m->developerOffset,
                               m->extensionValid ? m->extension.postageStampOffset : 0,
                               m->extensionValid ? m->extension.scanLineOffset : 0,
                               m->extensionValid ? m->extension.colorCorrectionOffset : 0};
    for (i = 0; i < 5; ++i)
      if (areas[i] >= pixelEnd && areas[i] < nearest) nearest = areas[i];
  }
  if (m->developerOffset != 0) nearest = readDeveloper(r, m, areasEnd, pixelEnd, nearest);
  m->trailingBytes = nearest - pixelEnd;
}

/* The verdict, once everything is read: refused, or complete or truncated with its alpha. */
static void decide(TgaMeaning* m) {
  m->alphaUse = alphaUseOf(m);
  if (m->refusal != TGA_MEANING_REFUSAL_NONE) {
    m->layout = TGA_MEANING_LAYOUT_NONE;
    return;
  }
  decideAlpha(m);
  m->verdict = m->pixelsPresent < (uint64_t)m->header.width * m->header.height
                   ? TGA_MEANING_TRUNCATED
                   : TGA_MEANING_COMPLETE;
}

int tgaMeaningRead(const TgaMeaningSource* source, TgaMeaning* m) {
  static Reader zeroReader;
  Reader reader = zeroReader;
  uint8_t head[18];
  uint64_t areasEnd;
  if (!source || !source->read || !m) return TGA_MEANING_ERROR_ARGUMENT;
  memset(m, 0, sizeof *m);
  reader.source = source;
  m->fileBytes = source->size;
  m->imageIdOffset = 18;
  m->largestIndex = -1;
  m->verdict = TGA_MEANING_REFUSED;
  if (!readExact(&reader, 0, 18, head)) {
    if (reader.failed) return TGA_MEANING_ERROR_READ;
    m->refusal = TGA_MEANING_REFUSAL_SHORT_HEADER;
    return TGA_MEANING_OK;
  }
  parseHeader(head, &m->header);
  checkHeader(m);
  m->runLength = m->header.imageType >= 9 && m->header.imageType <= 11;
  m->origin = (TgaMeaningOrigin)((m->header.descriptor >> 4) & 3);
  m->alphaBits = m->header.descriptor & 0x0F;

  readImageId(&reader, m);
  readColorMap(&reader, m);
  if (m->refusal == TGA_MEANING_REFUSAL_NONE) {
    m->layout = layoutOf(&m->header);
    if (m->layout == TGA_MEANING_LAYOUT_NONE) refuse(m, TGA_MEANING_REFUSAL_LAYOUT);
  }
  m->rowBytes = (uint32_t)m->header.width * ((m->header.pixelDepth + 7u) / 8u);

  areasEnd = readFooter(&reader, m);
  readPixels(&reader, m, areasEnd);
  readAreas(&reader, m, areasEnd);
  if (reader.failed) return TGA_MEANING_ERROR_READ;
  decide(m);
  return TGA_MEANING_OK;
}

typedef struct BytesContext {
  const uint8_t* bytes;
  size_t size;
} BytesContext;

static int64_t readBytes(void* context, uint64_t offset, void* buffer, size_t size) {
  const BytesContext* b = (const BytesContext*)context;
  size_t n;
  if (offset >= b->size) return 0;
  n = b->size - (size_t)offset < size ? b->size - (size_t)offset : size;
  memcpy(buffer, b->bytes + offset, n);
  return (int64_t)n;
}

int tgaMeaningReadBytes(const void* bytes, size_t size, TgaMeaning* meaning) {
  BytesContext context;
  TgaMeaningSource source;
  if (!bytes && size > 0) return TGA_MEANING_ERROR_ARGUMENT;
  context.bytes = (const uint8_t*)bytes;
  context.size = size;
  source.context = &context;
  source.read = readBytes;
  source.size = size;
  return tgaMeaningRead(&source, meaning);
}

static int seekTo(FILE* f, uint64_t offset, int origin) {
#if defined(_WIN32)
  return _fseeki64(f, (__int64)offset, origin);
#else
  return fseeko(f, (off_t)offset, origin);
#endif
}

static int64_t readFile(void* context, uint64_t offset, void* buffer, size_t size) {
  FILE* f = (FILE*)context;
  size_t n;
  if (seekTo(f, offset, SEEK_SET) != 0) return -1;
  n = fread(buffer, 1, size, f);
  if (n < size && ferror(f)) return -1;
  return (int64_t)n;
}

int tgaMeaningReadPath(const char* path, TgaMeaning* meaning) {
  TgaMeaningSource source;
  FILE* f;
  int64_t end;
  int result;
  if (!path || !meaning) return TGA_MEANING_ERROR_ARGUMENT;
  f = fopen(path, "rb");
  if (!f) return TGA_MEANING_ERROR_OPEN;
#if defined(_WIN32)
  end = seekTo(f, 0, SEEK_END) == 0 ? (int64_t)_ftelli64(f) : -1;
#else
  end = seekTo(f, 0, SEEK_END) == 0 ? (int64_t)ftello(f) : -1;
#endif
  if (end < 0) {
    fclose(f);
    return TGA_MEANING_ERROR_OPEN;
  }
  source.context = f;
  source.read = readFile;
  source.size = (uint64_t)end;
  result = tgaMeaningRead(&source, meaning);
  fclose(f);
  return result;
}

uint32_t tgaMeaningReadDeveloperTags(const TgaMeaningSource* source,
                                     const TgaMeaning* meaning,
                                     uint32_t first,
                                     uint32_t count,
                                     TgaMeaningDeveloperTag* tags) {
  static Reader zeroReader;
  Reader reader = zeroReader;
  uint32_t i;
  if (!source || !source->read || !meaning || !tags || !meaning->developerValid) return 0;
  reader.source = source;
  for (i = 0; i < count && first + i < meaning->developerTagCount; ++i) {
    uint8_t p[10];
    if (!readExact(&reader, meaning->developerOffset + 2 + 10ull * (first + i), 10, p)) break;
    tags[i].tag = word16(p);
    tags[i].offset = word32(p + 2);
    tags[i].size = word32(p + 6);
  }
  return i;
}

/* ---- words ---- */

/* Every text gets three numbers and shows the ones its format names, in order: printf evaluates
 * and ignores arguments past the format's end. */
static size_t say(char* text,
                  size_t capacity,
                  const char* format,
                  unsigned long long a,
                  unsigned long long b,
                  unsigned long long c) {
  char scratch[1];
  const int n = capacity > 0 ? snprintf(text, capacity, format, a, b, c)
                             : snprintf(scratch, 0, format, a, b, c);
  return n < 0 ? 0 : (size_t)n;
}

/* The numbers a refusal's words show, named as in TGA_MEANING_REFUSALS. */
enum RefusalNumber {
  REFUSAL_NONE,
  REFUSAL_FILE_BYTES,
  REFUSAL_COLOR_MAP_TYPE,
  REFUSAL_IMAGE_TYPE,
  REFUSAL_PIXEL_DEPTH,
  REFUSAL_ID_LENGTH,
  REFUSAL_COLOR_MAP_LENGTH,
  REFUSAL_COLOR_MAP_ENTRY_SIZE,
  REFUSAL_COLOR_MAP_BYTES,
  REFUSAL_BYTES_AFTER_ID
};

static unsigned long long refusalNumber(const TgaMeaning* m, enum RefusalNumber which) {
  const TgaMeaningHeader* h = &m->header;
  switch (which) {
    case REFUSAL_FILE_BYTES:
      return m->fileBytes;
    case REFUSAL_COLOR_MAP_TYPE:
      return h->colorMapType;
    case REFUSAL_IMAGE_TYPE:
      return h->imageType;
    case REFUSAL_PIXEL_DEPTH:
      return h->pixelDepth;
    case REFUSAL_ID_LENGTH:
      return h->idLength;
    case REFUSAL_COLOR_MAP_LENGTH:
      return h->colorMapLength;
    case REFUSAL_COLOR_MAP_ENTRY_SIZE:
      return h->colorMapEntrySize;
    case REFUSAL_COLOR_MAP_BYTES:
      return m->colorMapBytes;
    case REFUSAL_BYTES_AFTER_ID:
      /* the colour map starts right after the header and the image ID */
      return m->fileBytes > m->colorMapOffset ? m->fileBytes - m->colorMapOffset : 0;
    case REFUSAL_NONE:
      break;
  }
  return 0;
}

/* Words and the numbers they show, for each code of a list; codes without an entry are zero. */
typedef struct Words {
  const char* format;
  int numbers[3];
} Words;

#define REFUSAL_WORDS(code, value, words, a, b, c) \
  [value] = {words, {REFUSAL_##a, REFUSAL_##b, REFUSAL_##c}},
static const Words kRefusalWords[] = {TGA_MEANING_REFUSALS(REFUSAL_WORDS)};
#undef REFUSAL_WORDS

size_t tgaMeaningVerdictText(const TgaMeaning* m, char* text, size_t capacity) {
  switch (m->verdict) {
    case TGA_MEANING_COMPLETE:
      return say(text, capacity, "complete", 0, 0, 0);
    case TGA_MEANING_TRUNCATED:
      return say(text, capacity, "pixel data ends after row %llu of %llu", m->rowsComplete,
                 m->header.height, 0);
    case TGA_MEANING_REFUSED:
      break;
  }
  const size_t codes = sizeof kRefusalWords / sizeof kRefusalWords[0];
  const Words* w = (size_t)m->refusal < codes ? &kRefusalWords[m->refusal] : NULL;
  if (w == NULL || w->format == NULL) return say(text, capacity, "refused", 0, 0, 0);
  return say(text, capacity, w->format, refusalNumber(m, (enum RefusalNumber)w->numbers[0]),
             refusalNumber(m, (enum RefusalNumber)w->numbers[1]),
             refusalNumber(m, (enum RefusalNumber)w->numbers[2]));
}

/* The numbers a problem's words show, named as in TGA_MEANING_PROBLEMS. */
enum ProblemNumber { PROBLEM_NONE, PROBLEM_OFFSET, PROBLEM_VALUE, PROBLEM_VALUE2 };

static unsigned long long problemNumber(const TgaMeaningProblem* p, int which) {
  switch (which) {
    case PROBLEM_OFFSET:
      return p->offset;
    case PROBLEM_VALUE:
      return p->value;
    case PROBLEM_VALUE2:
      return p->value2;
    default:
      return 0;
  }
}

#define PROBLEM_WORDS(code, value, words, a, b, c) \
  [value] = {words, {PROBLEM_##a, PROBLEM_##b, PROBLEM_##c}},
static const Words kProblemWords[] = {TGA_MEANING_PROBLEMS(PROBLEM_WORDS)};
#undef PROBLEM_WORDS

size_t tgaMeaningProblemText(const TgaMeaningProblem* p, char* text, size_t capacity) {
  const size_t kinds = sizeof kProblemWords / sizeof kProblemWords[0];
  const Words* w = p->kind > 0 && (size_t)p->kind < kinds ? &kProblemWords[p->kind] : NULL;
  if (w == NULL || w->format == NULL)
    return say(text, capacity, "problem at %llu", p->offset, 0, 0);
  return say(text, capacity, w->format, problemNumber(p, w->numbers[0]),
             problemNumber(p, w->numbers[1]), problemNumber(p, w->numbers[2]));
}

/* The name of each table entry's value; a value past the end, or without a name, has none. */
static const char* nameIn(const char* const* names, size_t count, uint8_t value) {
  return value < count ? names[value] : NULL;
}

const char* tgaMeaningImageTypeName(uint8_t imageType) {
  static const char* const kNames[] = {
      [0] = "no image data",
      [1] = "uncompressed colour-mapped",
      [2] = "uncompressed true-colour",
      [3] = "uncompressed grey-scale",
      [9] = "run-length colour-mapped",
      [10] = "run-length true-colour",
      [11] = "run-length grey-scale",
  };
  return nameIn(kNames, sizeof kNames / sizeof kNames[0], imageType);
}

const char* tgaMeaningVerdictName(TgaMeaningVerdict verdict) {
  static const char* const kNames[] = {"complete", "truncated", "refused"};
  return (unsigned)verdict < sizeof kNames / sizeof kNames[0] ? kNames[verdict] : NULL;
}

const char* tgaMeaningOriginName(uint8_t descriptor) {
  static const char* const kNames[] = {"bottom-left", "bottom-right", "top-left", "top-right"};
  return kNames[(descriptor >> 4) & 3];
}

const char* tgaMeaningAttributeTypeName(uint8_t type) {
  static const char* const kNames[] = {"no alpha data", "undefined data, to be ignored",
                                       "undefined data, to be kept", "alpha",
                                       "premultiplied alpha"};
  const char* name = nameIn(kNames, sizeof kNames / sizeof kNames[0], type);
  return name ? name : "reserved";
}

/* ---- rows ---- */

/* Whether picture rows first .. first+count-1 lie inside the picture (count 0 at any first up to
 * the height is the empty band), worked out without an overflow whatever the arguments. */
static int bandInside(const TgaMeaning* m, int32_t first, int32_t count) {
  if (m == NULL || first < 0 || count < 0) return 0;
  return first <= (int32_t)m->header.height && count <= (int32_t)m->header.height - first;
}

int32_t tgaMeaningFilterFirstRow(const TgaMeaning* m, int32_t first, int32_t count) {
  if (!bandInside(m, first, count)) return -1;
  return m->origin == TGA_MEANING_TOP_RIGHT ? (int32_t)m->header.height - first - count : first;
}

int32_t tgaMeaningPictureRow(const TgaMeaning* m,
                             int32_t requestFirstRow,
                             int32_t count,
                             int32_t rowsDelivered) {
  int32_t height, fileRow = rowsDelivered;
  if (!bandInside(m, requestFirstRow, count)) return -1;
  height = m->header.height;
  if (!m->runLength) {
    /* The filter reads every origin but top-left as bottom row first, and a band of such a file
     * from its lowest row. */
    const int32_t start =
        m->origin == TGA_MEANING_TOP_LEFT ? requestFirstRow : height - count - requestFirstRow;
    if (rowsDelivered < 0 || rowsDelivered >= count) return -1;
    fileRow = start + rowsDelivered;
  }
  if (fileRow < 0 || fileRow >= height) return -1;
  return (m->header.descriptor & 0x20) ? fileRow : height - 1 - fileRow;
}

uint32_t tgaMeaningFileRowsNeeded(const TgaMeaning* m, int32_t first, int32_t count) {
  int32_t height;
  if (!bandInside(m, first, count)) return UINT32_MAX;
  height = m->header.height;
  if (m->runLength) return (uint32_t)height;
  return (uint32_t)((m->header.descriptor & 0x20) ? first + count : height - first);
}

uint8_t tgaMeaningWiden5(uint32_t v) {
  return (uint8_t)(((v & 31u) << 3) | ((v & 31u) >> 2));
}

uint8_t tgaMeaningUnpremultiply(uint8_t channel, uint8_t alpha) {
  uint32_t v;
  if (alpha == 0) return 0;
  v = (channel * 255u + alpha / 2u) / alpha;
  return (uint8_t)(v > 255u ? 255u : v);
}

void tgaMeaningConvertPixels(TgaMeaningLayout layout,
                             TgaMeaningAlpha alpha,
                             const uint8_t (*palette)[4],
                             int mirrored,
                             int32_t width,
                             const uint8_t* row,
                             int32_t channels,
                             uint8_t* out) {
  const int grey = layout == TGA_MEANING_LAYOUT_GREY8 || layout == TGA_MEANING_LAYOUT_GREY_ALPHA16;
  int32_t x;
  for (x = 0; x < width; ++x) {
    const size_t at = (size_t)(mirrored ? width - 1 - x : x);
    uint8_t r = 0, g = 0, b = 0, a = 255;
    uint8_t* d = out + (size_t)x * (size_t)channels;
    switch (layout) {
      case TGA_MEANING_LAYOUT_INDEXED8: {
        static const uint8_t kBlack[4] = {0, 0, 0, 0};
        const uint8_t* e = palette ? palette[row[at]] : kBlack;
        r = e[0];
        g = e[1];
        b = e[2];
        a = e[3];
        break;
      }
      case TGA_MEANING_LAYOUT_GREY8:
        r = g = b = row[at];
        break;
      case TGA_MEANING_LAYOUT_GREY_ALPHA16:
        r = g = b = row[2 * at];
        a = row[2 * at + 1];
        break;
      case TGA_MEANING_LAYOUT_BGR555: {
        const uint32_t v = word16(row + 2 * at);
        r = tgaMeaningWiden5(v >> 10);
        g = tgaMeaningWiden5(v >> 5);
        b = tgaMeaningWiden5(v);
        a = (v & 0x8000u) ? 255 : 0;
        break;
      }
      case TGA_MEANING_LAYOUT_BGR24:
        r = row[3 * at + 2];
        g = row[3 * at + 1];
        b = row[3 * at];
        break;
      case TGA_MEANING_LAYOUT_BGRA32:
        r = row[4 * at + 2];
        g = row[4 * at + 1];
        b = row[4 * at];
        a = row[4 * at + 3];
        break;
      case TGA_MEANING_LAYOUT_NONE:
        break;
    }
    if (alpha == TGA_MEANING_ALPHA_NONE) a = 255;
    if (alpha == TGA_MEANING_ALPHA_PREMULTIPLIED) {
      r = tgaMeaningUnpremultiply(r, a);
      g = tgaMeaningUnpremultiply(g, a);
      b = tgaMeaningUnpremultiply(b, a);
    }
    if (channels <= 2) {
      d[0] = grey ? g : (uint8_t)((299u * r + 587u * g + 114u * b + 500u) / 1000u);
      if (channels == 2) d[1] = a;
    } else {
      d[0] = r;
      d[1] = g;
      d[2] = b;
      if (channels == 4) d[3] = a;
    }
  }
}

void tgaMeaningConvertRow(const TgaMeaning* m, const uint8_t* row, int32_t channels, uint8_t* out) {
  if (channels < 1 || channels > 4) channels = m->channels;
  tgaMeaningConvertPixels(m->layout, m->alpha, (const uint8_t(*)[4])m->palette,
                          (m->header.descriptor & 0x10) != 0, m->header.width, row, channels, out);
}
