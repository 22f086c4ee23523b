#include "png_io.h"

#if !defined(TGAHOST_LIBDEFLATE)
#define TGAHOST_LIBDEFLATE 0
#endif
#if TGAHOST_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <zlib.h>

#include <iterator>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define TGAHOST_X86_TARGETS 1
#endif

#include "safe_file.h"

namespace tgahost {

namespace {

// libpng reports errors through a callback that must not return; it jumps back to the setjmp
// of the reading or writing function with the message kept here.
struct PngFailure {
  char message[256] = "";
  bool tooLarge = false;  // a sound file over the pixel limit, not a damaged one
};

void onPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  snprintf(failure->message, sizeof failure->message, "%s", message ? message : "libpng error");
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

class File {
 public:
  File(const std::string& path, const char* mode) : file_(fopen(path.c_str(), mode)) {}
  explicit File(FILE* file) : file_(file) {}
  ~File() {
    if (file_) fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return file_; }
  // Closes now and tells whether everything reached the file.
  bool close() {
    const bool good = file_ && fclose(file_) == 0;
    file_ = nullptr;
    return good;
  }

 private:
  FILE* file_;
};

// Pictures whose filtered rows take at most this many bytes are inflated whole by libdeflate,
// and written whole (the filtered rows and the deflated stream held at once beside the
// picture); larger ones go through libpng and zlib a row at a time, so memory stays within the
// picture and a little. libdeflate has no streaming: it takes and makes whole streams.
constexpr size_t kWholeDeflateBytes = size_t{64} << 20;
// Without libdeflate (the Windows tool), libpng and zlib do it all.
constexpr bool kWholeDeflate = TGAHOST_LIBDEFLATE != 0;

// The picture's rows with the filter type before each, as the zlib stream holds them; SIZE_MAX
// when one buffer cannot hold them (never within kWholeDeflateBytes, so never taken whole).
size_t filteredBytes(const Picture& picture) {
  size_t bytes = 0;
  if (picture.width < 0 || picture.height < 0 || picture.channels < 0 ||
      !imageBytes(static_cast<uint64_t>(picture.width), static_cast<uint64_t>(picture.channels),
                  static_cast<uint64_t>(picture.height), &bytes, 1))
    return SIZE_MAX;
  return bytes;
}

bool readRowsWhole(FILE* file, Picture* picture);

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A palette file's tRNS chunk with more alpha values than PLTE has entries. libpng drops such a
// chunk whole, and the picture would come out opaque; the alpha values of the palette's entries
// are kept instead, and the rest ignored with a warning. libpng is shown the chunk cut to the
// palette's length, with its CRC worked out again: `shown` replaces the file's bytes from
// `start` (the chunk's length field) to the end of its CRC.
struct TrnsCut {
  long start = 0;
  uint32_t length = 0;   // the alpha values the file holds
  uint32_t entries = 0;  // the palette's
  std::vector<uint8_t> shown;
};

// Whether the file holds such a chunk, sound by its CRC, before its image data; *cut says where.
// Any other oddity of the chunks is left to libpng. The file is left anywhere.
bool findLongTrns(FILE* file, TrnsCut* cut) {
  if (fseek(file, 8, SEEK_SET) != 0) return false;
  uint32_t entries = 0;
  for (int chunks = 0; chunks < 1000; ++chunks) {
    const long start = ftell(file);
    uint8_t head[8];
    if (start < 0 || fread(head, 1, 8, file) != 8) return false;
    const uint32_t length = bigEndian32(head);
    if (length > 0x7fffffff - 16) return false;  // PNG's own bound, less room for the step past
    if (memcmp(head + 4, "IDAT", 4) == 0) return false;
    if (memcmp(head + 4, "IHDR", 4) == 0) {
      uint8_t ihdr[13];
      if (length != 13 || fread(ihdr, 1, 13, file) != 13 || ihdr[9] != PNG_COLOR_TYPE_PALETTE)
        return false;
      if (fseek(file, 4, SEEK_CUR) != 0) return false;
      continue;
    }
    if (memcmp(head + 4, "PLTE", 4) == 0) entries = length / 3;
    if (memcmp(head + 4, "tRNS", 4) == 0) {
      if (entries == 0 || length <= entries || length > 65536) return false;
      std::vector<uint8_t> chunk(size_t{length} + 8);
      memcpy(chunk.data(), head + 4, 4);
      if (fread(chunk.data() + 4, 1, size_t{length} + 4, file) != size_t{length} + 4) return false;
      const uLong crc = crc32(0, chunk.data(), length + 4);
      if (crc != bigEndian32(chunk.data() + 4 + length)) return false;  // libpng says so
      cut->start = start;
      cut->length = length;
      cut->entries = entries;
      cut->shown.assign({static_cast<uint8_t>(entries >> 24), static_cast<uint8_t>(entries >> 16),
                         static_cast<uint8_t>(entries >> 8), static_cast<uint8_t>(entries)});
      cut->shown.insert(cut->shown.end(), chunk.begin(), chunk.begin() + 4 + entries);
      const uLong shownCrc = crc32(0, chunk.data(), entries + 4);
      for (int shift = 24; shift >= 0; shift -= 8)
        cut->shown.push_back(static_cast<uint8_t>(shownCrc >> shift));
      return true;
    }
    if (fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
  }
  return false;
}

// The file as libpng reads it, with the cut tRNS chunk in place of the file's.
struct CutReader {
  FILE* file = nullptr;
  const TrnsCut* cut = nullptr;
  uint64_t at = 0;  // in the bytes libpng is shown
};

void readCut(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<CutReader*>(png_get_io_ptr(png));
  const uint64_t start = static_cast<uint64_t>(r->cut->start);
  const uint64_t end = start + r->cut->shown.size();
  while (n > 0) {
    size_t step = n;
    if (r->at >= start && r->at < end) {
      step = static_cast<size_t>(std::min<uint64_t>(n, end - r->at));
      memcpy(out, r->cut->shown.data() + (r->at - start), step);
      if (r->at + step == end &&
          fseek(r->file, r->cut->start + 12 + static_cast<long>(r->cut->length), SEEK_SET) != 0)
        png_error(png, "Read Error");
    } else {
      if (r->at < start) step = static_cast<size_t>(std::min<uint64_t>(n, start - r->at));
      if (fread(out, 1, step, r->file) != step) png_error(png, "Read Error");  // as libpng's own
    }
    out += step;
    n -= step;
    r->at += step;
  }
}

// One verdict for every PNG, whichever stage reads its rows: a file is read when its header and
// its image data are whole and sound (every IDAT chunk's CRC up to the end of the zlib stream,
// the stream complete with its Adler-32, every row there), and nothing after the image data is
// read. A damaged IEND, a file cut inside IEND or in a chunk after the image data, and a zlib
// header declaring a smaller window than the stream's back-references use, change no pixel:
// such a file is read as Pillow, browsers and most viewers read it, rather than refused by one
// reader and taken by another. Damage inside the image data is refused by both stages (the
// whole stage hands the file to libpng, which says what is wrong).

// One reading of a PNG: what it is asked, and what it fills in. It lives in readPng's frame,
// for libpng's setjmp frames must hold nothing that needs destroying.
struct PngRead {
  FILE* file = nullptr;
  uint64_t maxPixels = 0;
  const TrnsCut* cut = nullptr;  // the tRNS chunk libpng is shown in place of the file's
  PngFacts* facts = nullptr;
  Picture* picture = nullptr;
  CutReader reader;
  std::vector<png_bytep> rows;
  PngFailure failure;
  // Set when the whole stage found anything unexpected: the file is to be read again without.
  bool retry = false;
};

// Where libpng's bytes come from, and which of its own limits it drops, before it reads the
// header.
void startReading(png_structp png, PngRead* r) {
  if (r->cut) {
    r->reader = CutReader{r->file, r->cut, 0};  // from the file's start, as the caller rewound it
    png_set_read_fn(png, &r->reader, readCut);
  } else {
    png_init_io(png, r->file);
  }
  // libpng's own default refuses widths and heights above a million as damage; the pixel limit
  // is what decides here.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // The window a zlib header declares is a hint to the inflater's memory, not part of the
  // pixels: libdeflate never looks at it, and libpng is told to inflate with the largest, so a
  // stream that reaches further back than its header says reads the same either way.
  png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
}

void noteFacts(png_structp png, png_infop info, PngFacts* facts) {
  facts->colourType = png_get_color_type(png, info);
  facts->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  facts->bitDepth = png_get_bit_depth(png, info);
}

// The file's size when it is a regular file, whose size tells what it holds; else -1.
int64_t regularFileSize(FILE* file) {
  struct stat status = {};
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<int64_t>(status.st_size);
}

// deflate packs at most 1032 bytes into one, so a file that cannot hold the declared rows even
// so compressed is refused before the picture is allocated, as a TGA too short for its header.
// (In floating point: rows of 2^31 pixels of 8 bytes, 2^31 times, do not fit 64 bits.)
bool holdsTooLittle(png_structp png, png_infop info, int64_t fileSize, PngFailure* failure) {
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const double leastCompressed = double(height) * (double(png_get_rowbytes(png, info)) + 1) / 1032;
  if (fileSize < 0 || double(fileSize) >= leastCompressed) return false;
  snprintf(failure->message, sizeof failure->message,
           "declares %u x %u (%s) but holds %llu bytes, fewer than its image data needs even "
           "compressed (at least %.0f)",
           static_cast<unsigned>(width), static_cast<unsigned>(height),
           describePixelCount(uint64_t{width} * height).c_str(),
           static_cast<unsigned long long>(fileSize), ceil(leastCompressed));
  return true;
}

// 8-bit grey, grey+alpha, RGB or RGBA, not interlaced and without a transparent colour: the
// rows are the picture's as they are, after unfiltering, and the whole stage can read them.
bool suitsWholeStage(png_structp png, png_infop info) {
  const int colourType = png_get_color_type(png, info);
  return png_get_bit_depth(png, info) == 8 &&
         (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA ||
          colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA) &&
         png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
         !png_get_valid(png, info, PNG_INFO_tRNS) &&
         (double(png_get_rowbytes(png, info)) + 1) * png_get_image_height(png, info) <=
             kWholeDeflateBytes;
}

// The picture's size in bytes, in *bytes, when it is within the pixel limit and one buffer of
// this build holds it (with a filter byte a row more for the whole stage); else a refusal.
bool fitsLimits(png_uint_32 width,
                png_uint_32 height,
                int channels,
                bool whole,
                PngRead* r,
                size_t* bytes) {
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels > r->maxPixels) {
    snprintf(r->failure.message, sizeof r->failure.message,
             "a PNG of %u x %u (%s) is larger than the limit of %s", static_cast<unsigned>(width),
             static_cast<unsigned>(height), describePixelCount(pixels).c_str(),
             describePixelCount(r->maxPixels).c_str());
  } else if (!imageBytes(width, static_cast<uint64_t>(channels), height, bytes, whole ? 1 : 0)) {
    snprintf(r->failure.message, sizeof r->failure.message,
             "a PNG of %u x %u (%s) is more than one buffer of this build holds (at most %llu "
             "bytes)",
             static_cast<unsigned>(width), static_cast<unsigned>(height),
             describePixelCount(pixels).c_str(), static_cast<unsigned long long>(kMaxBufferBytes));
  } else {
    return true;
  }
  r->failure.tooLarge = true;
  return false;
}

// The whole stage: the picture with room for the filter byte before each row, which
// readRowsWhole inflates into. False, and retry set, for anything unexpected.
bool readWholeStage(png_uint_32 width, png_uint_32 height, int channels, size_t bytes, PngRead* r) {
  Picture* const picture = r->picture;
  picture->width = static_cast<int32_t>(width);
  picture->height = static_cast<int32_t>(height);
  picture->channels = channels;
  sizePixelBuffer(&picture->pixels, bytes);
  r->retry = !readRowsWhole(r->file, picture);
  return !r->retry;
}

// libpng's path: every row, expanded and de-interlaced, straight into the picture.
void readRowsByLibpng(png_structp png,
                      png_uint_32 width,
                      png_uint_32 height,
                      int channels,
                      PngRead* r) {
  *r->picture = Picture(static_cast<int32_t>(width), static_cast<int32_t>(height), channels);
  r->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    r->rows[y] = r->picture->row(static_cast<int32_t>(y));
  png_read_image(png, r->rows.data());
  // The image data is all there and sound; what follows it is not read (one verdict: above
  // decode).
}

// The steps of one reading, inside decode's setjmp: header, refusals, then the rows by the whole
// stage (when `whole` and the file suits it) or by libpng.
bool readPicture(png_structp png, png_infop info, bool whole, PngRead* r) {
  startReading(png, r);
  png_read_info(png, info);
  if (r->facts) noteFacts(png, info, r->facts);
  const int64_t fileSize = regularFileSize(r->file);
  if (holdsTooLittle(png, info, fileSize, &r->failure)) return false;
  whole = whole && fileSize >= 0 && suitsWholeStage(png, info);
  png_set_expand(png);  // palette to RGB, low-depth grey to 8 bits, transparency to alpha
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  if (channels < 1 || channels > 4) png_error(png, "unsupported channel count");
  size_t bytes = 0;
  if (!fitsLimits(width, height, channels, whole, r, &bytes)) return false;
  if (whole) return readWholeStage(width, height, channels, bytes, r);
  readRowsByLibpng(png, width, height, channels, r);
  return true;
}

// Reads the picture once, with the whole stage tried first when `whole`; libpng's errors jump
// back here. When the whole stage finds anything unexpected, r->retry is set and the caller
// reads the file again without it.
bool decode(PngRead* r, bool whole) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->failure, onPngError, onPngWarning);
  if (!png) {
    snprintf(r->failure.message, sizeof r->failure.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  bool read = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) read = readPicture(png, info, whole, r);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return read;
}

// IDAT chunks of at most this many bytes.
constexpr size_t kIdatBytes = size_t{1} << 20;

// A finished zlib stream, in the thread's scratch.
struct Deflated {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

#if TGAHOST_LIBDEFLATE
// ---- writing: rows filtered here, deflated by libdeflate, framed by libpng ----

enum PngFilter : uint8_t { kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth };

// A filtered byte's size as the row filter heuristic counts it: its distance from 0 as a
// signed byte.
inline uint32_t magnitude(uint8_t v) {
  return v < 128 ? v : 256u - v;
}

inline uint8_t paethPredictor(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = abs(int{b} - int{c});
  const int pb = abs(int{a} - int{c});
  const int pc = abs(int{a} + int{b} - 2 * int{c});
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline uint8_t average(uint8_t a, uint8_t b) {
  return static_cast<uint8_t>((unsigned{a} + unsigned{b}) >> 1);
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the same results as the plain loops below.
inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i magnitudes16(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i average16(__m128i a, __m128i b) {
  // _mm_avg_epu8 rounds up; PNG's average rounds down.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The Paeth predictor of eight bytes widened to 16-bit lanes.
inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i sum = _mm_add_epi16(bc, ac);
  const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
  const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
  const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
  const __m128i takeA = _mm_andnot_si128(
      _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
  const __m128i takeB = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
  return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC));
}

inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low =
      paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i high =
      paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(low, high);
}

inline uint32_t lanesSum(__m128i v) {
  uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), v);
  return static_cast<uint32_t>(halves[0] + halves[1]);
}
#endif

// A stretch of a row to filter: its bytes, those of the row above, and those one pixel before
// each of them (zeros for the first pixel, which has nothing to its left).
struct FilterInput {
  const uint8_t* row;
  const uint8_t* above;
  const uint8_t* left;
  const uint8_t* leftAbove;
};

#if defined(TGAHOST_X86_TARGETS)
// Thirty-two bytes at a time on processors with AVX2: the same sums as addFilterSums below, for
// the whole steps of 32 in n; returns how many bytes that was. The filter choice is the
// largest part of writing a PNG after deflate itself.
#define TGAHOST_AVX2 __attribute__((target("avx2")))

TGAHOST_AVX2 inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TGAHOST_AVX2 inline __m256i sumMagnitudes32(__m256i v) {
  return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v)),
                         _mm256_setzero_si256());
}

// The Paeth predictor of sixteen bytes widened to 16-bit lanes, as paeth8.
TGAHOST_AVX2 inline __m256i paethLanes32(__m256i a, __m256i b, __m256i c) {
  const __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac),
                pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
  const __m256i notA = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  const __m256i bOrC = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  return _mm256_blendv_epi8(a, bOrC, notA);
}

TGAHOST_AVX2 inline __m256i paeth32(__m256i a, __m256i b, __m256i c) {
  const __m256i zero = _mm256_setzero_si256();
  // Unpacking and packing both work within each 128-bit half, so the bytes come back in order.
  const __m256i low = paethLanes32(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                   _mm256_unpacklo_epi8(c, zero));
  const __m256i high = paethLanes32(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                    _mm256_unpackhi_epi8(c, zero));
  return _mm256_packus_epi16(low, high);
}

TGAHOST_AVX2 inline uint32_t lanesSum32(__m256i v) {
  uint64_t quarters[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(quarters), v);
  return static_cast<uint32_t>(quarters[0] + quarters[1] + quarters[2] + quarters[3]);
}

TGAHOST_AVX2 size_t addFilterSums32(const FilterInput& in, size_t n, uint32_t* sums) {
  const __m256i one = _mm256_set1_epi8(1);
  __m256i none = _mm256_setzero_si256(), sub = none, up = none, avg = none, paeth = none;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = load32(in.row + i), a = load32(in.left + i), b = load32(in.above + i),
                  c = load32(in.leftAbove + i);
    // _mm256_avg_epu8 rounds up; PNG's average rounds down.
    const __m256i mean =
        _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
    none = _mm256_add_epi64(none, sumMagnitudes32(x));
    sub = _mm256_add_epi64(sub, sumMagnitudes32(_mm256_sub_epi8(x, a)));
    up = _mm256_add_epi64(up, sumMagnitudes32(_mm256_sub_epi8(x, b)));
    avg = _mm256_add_epi64(avg, sumMagnitudes32(_mm256_sub_epi8(x, mean)));
    paeth = _mm256_add_epi64(paeth, sumMagnitudes32(_mm256_sub_epi8(x, paeth32(a, b, c))));
  }
  sums[kFilterNone] += lanesSum32(none);
  sums[kFilterSub] += lanesSum32(sub);
  sums[kFilterUp] += lanesSum32(up);
  sums[kFilterAverage] += lanesSum32(avg);
  sums[kFilterPaeth] += lanesSum32(paeth);
  return i;
}

#undef TGAHOST_AVX2
#endif

// Adds the magnitudes of n bytes of a row filtered each way to sums.
void addFilterSums(const FilterInput& in, size_t n, uint32_t* sums) {
  uint32_t none = 0, sub = 0, up = 0, avg = 0, paeth = 0;
  size_t i = 0;
#if defined(TGAHOST_X86_TARGETS)
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2) i = addFilterSums32(in, n, sums);
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i none16 = zero, sub16 = zero, up16 = zero, avg16 = zero, paeth16s = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load16(in.row + i), a = load16(in.left + i), b = load16(in.above + i),
                  c = load16(in.leftAbove + i);
    none16 = _mm_add_epi64(none16, _mm_sad_epu8(magnitudes16(x), zero));
    sub16 = _mm_add_epi64(sub16, _mm_sad_epu8(magnitudes16(_mm_sub_epi8(x, a)), zero));
    up16 = _mm_add_epi64(up16, _mm_sad_epu8(magnitudes16(_mm_sub_epi8(x, b)), zero));
    avg16 =
        _mm_add_epi64(avg16, _mm_sad_epu8(magnitudes16(_mm_sub_epi8(x, average16(a, b))), zero));
    paeth16s = _mm_add_epi64(paeth16s,
                             _mm_sad_epu8(magnitudes16(_mm_sub_epi8(x, paeth16(a, b, c))), zero));
  }
  none = lanesSum(none16);
  sub = lanesSum(sub16);
  up = lanesSum(up16);
  avg = lanesSum(avg16);
  paeth = lanesSum(paeth16s);
#endif
  for (; i < n; ++i) {
    const uint8_t x = in.row[i], a = in.left[i], b = in.above[i], c = in.leftAbove[i];
    none += magnitude(x);
    sub += magnitude(static_cast<uint8_t>(x - a));
    up += magnitude(static_cast<uint8_t>(x - b));
    avg += magnitude(static_cast<uint8_t>(x - average(a, b)));
    paeth += magnitude(static_cast<uint8_t>(x - paethPredictor(a, b, c)));
  }
  sums[kFilterNone] += none;
  sums[kFilterSub] += sub;
  sums[kFilterUp] += up;
  sums[kFilterAverage] += avg;
  sums[kFilterPaeth] += paeth;
}

// The byte a filter predicts from the one to the left (a), above (b) and above left (c).
template <uint8_t kFilter>
inline uint8_t predicted(uint8_t a, uint8_t b, uint8_t c) {
  if constexpr (kFilter == kFilterSub) return a;
  if constexpr (kFilter == kFilterUp) return b;
  if constexpr (kFilter == kFilterAverage) return average(a, b);
  return paethPredictor(a, b, c);
}

// n bytes of a row filtered by one of Sub, Up, average and Paeth, sixteen at a time where SSE2
// allows.
template <uint8_t kFilter>
void applyFilter(const FilterInput& in, size_t n, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = load16(in.left + i), b = load16(in.above + i);
    __m128i prediction = a;  // Sub's
    if constexpr (kFilter == kFilterUp) prediction = b;
    if constexpr (kFilter == kFilterAverage) prediction = average16(a, b);
    if constexpr (kFilter == kFilterPaeth) prediction = paeth16(a, b, load16(in.leftAbove + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_sub_epi8(load16(in.row + i), prediction));
  }
#endif
  for (; i < n; ++i)
    out[i] = static_cast<uint8_t>(in.row[i] -
                                  predicted<kFilter>(in.left[i], in.above[i], in.leftAbove[i]));
}

// n bytes of a row as they are (filter None).
void copyFilter(const FilterInput& in, size_t n, uint8_t* out) {
  memcpy(out, in.row, n);
}

// Each filter's writer, by its filter type.
using FilterWriter = void (*)(const FilterInput& in, size_t n, uint8_t* out);
constexpr FilterWriter kFilterWriters[] = {copyFilter, applyFilter<kFilterSub>,
                                           applyFilter<kFilterUp>, applyFilter<kFilterAverage>,
                                           applyFilter<kFilterPaeth>};
static_assert(std::size(kFilterWriters) == kFilterPaeth + 1, "a writer for each filter type");

// Filters one row (`bytes` bytes of `pixel` bytes a pixel, `above` the row before or zeros)
// into out: the filter type, then the filtered bytes. Each row takes the filter whose output
// has the least sum of magnitudes (the minimum-sum-of-absolute-differences heuristic PNG
// encoders use). `zeros` holds at least `pixel` zero bytes.
void filterRow(const uint8_t* row,
               const uint8_t* above,
               size_t bytes,
               size_t pixel,
               const uint8_t* zeros,
               uint8_t* out) {
  const size_t first = std::min(pixel, bytes);
  const size_t rest = bytes - first;
  // The first pixel has nothing to its left; the others have the pixel before.
  const FilterInput firstPixel = {row, above, zeros, zeros};
  const FilterInput others = {row + first, above + first, row, above};
  uint32_t sums[5] = {};
  addFilterSums(firstPixel, first, sums);
  addFilterSums(others, rest, sums);
  PngFilter best = kFilterNone;
  for (uint8_t f = kFilterSub; f <= kFilterPaeth; ++f)
    if (sums[f] < sums[best]) best = static_cast<PngFilter>(f);
  out[0] = best;
  kFilterWriters[best](firstPixel, first, out + 1);
  kFilterWriters[best](others, rest, out + 1 + first);
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The large buffers and libdeflate's state, kept by each thread from one PNG to the next: batch
// work writes or reads PNG after PNG, and fresh memory costs a page fault every 4 KiB (a
// 1024 x 1024 picture's filtered rows are 770 pages). A buffer larger than kKeptBytes is
// returned when the PNG is done, so a thread keeps at most two of that size. The buffers' bytes
// are left as they come: pages never written (most of the deflated stream's room, for a
// picture that compresses well) are never touched. Large ones ask for huge pages.
class Scratch {
 public:
  static constexpr size_t kKeptBytes = size_t{16} << 20;

  uint8_t* filtered(size_t n) { return take(&filtered_, n); }
  uint8_t* stream(size_t n) { return take(&stream_, n); }

  libdeflate_compressor* compressor(int level) {
    if (!compressor_ || compressorLevel_ != level) {
      compressor_.reset(libdeflate_alloc_compressor(level));
      compressorLevel_ = level;
    }
    return compressor_.get();
  }
  libdeflate_decompressor* decompressor() {
    if (!decompressor_) decompressor_.reset(libdeflate_alloc_decompressor());
    return decompressor_.get();
  }

  // The PNG is done: buffers over kKeptBytes go.
  void done() {
    for (Buffer* buffer : {&filtered_, &stream_})
      if (buffer->capacity > kKeptBytes) *buffer = Buffer{};
  }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t, FreeDeleter> data;
    size_t capacity = 0;
  };

  static uint8_t* take(Buffer* buffer, size_t n) {
    if (buffer->capacity >= n && buffer->data) return buffer->data.get();
    constexpr size_t kHuge = size_t{2} << 20;
    void* p = nullptr;
    size_t capacity = n ? n : 1;
#if !defined(_WIN32)
    if (n >= kHuge) {
      capacity = (n + kHuge - 1) / kHuge * kHuge;
      if (posix_memalign(&p, kHuge, capacity) != 0) p = nullptr;
#if defined(MADV_HUGEPAGE)
      if (p) madvise(p, capacity, MADV_HUGEPAGE);
#endif
    } else {
      p = malloc(capacity);
    }
#else
    p = malloc(capacity);
#endif
    if (!p) throw std::bad_alloc();
    buffer->data.reset(static_cast<uint8_t*>(p));
    buffer->capacity = capacity;
    return buffer->data.get();
  }

  Buffer filtered_, stream_;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor_;
  int compressorLevel_ = -1;
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor_;
};

thread_local Scratch scratch;

// Marks the thread's PNG as done however the function that holds it returns.
struct ScratchDone {
  ~ScratchDone() { scratch.done(); }
};

// The picture's rows, filtered (none at level 0, where nothing is compressed) and deflated
// into one zlib stream; false when libdeflate has no memory for its compressor.
bool deflateRows(const Picture& picture, int level, Deflated* stream) {
  const size_t rowBytes = picture.rowBytes();
  const size_t height = static_cast<size_t>(picture.height);
  const size_t filteredSize = filteredBytes(picture);
  uint8_t* const filtered = scratch.filtered(filteredSize);
  const std::vector<uint8_t> zeros(rowBytes, 0);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* row = picture.row(static_cast<int32_t>(y));
    uint8_t* out = filtered + (rowBytes + 1) * y;
    if (level == 0) {
      out[0] = kFilterNone;
      memcpy(out + 1, row, rowBytes);
    } else {
      filterRow(row, y > 0 ? picture.row(static_cast<int32_t>(y - 1)) : zeros.data(), rowBytes,
                static_cast<size_t>(picture.channels), zeros.data(), out);
    }
  }
  libdeflate_compressor* const compressor = scratch.compressor(level);
  if (!compressor) return false;
  const size_t room = libdeflate_zlib_compress_bound(compressor, filteredSize);
  uint8_t* const out = scratch.stream(room);
  stream->data = out;
  stream->size = libdeflate_zlib_compress(compressor, filtered, filteredSize, out, room);
  return stream->size != 0;
}

#else
struct ScratchDone {
  ~ScratchDone() {}  // nothing kept here; a destructor of its own, as the other has
};

bool deflateRows(const Picture&, int, Deflated*) {
  return false;
}
#endif

const int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                            PNG_COLOR_TYPE_RGB_ALPHA};

// The PNG through libpng: the signature and IHDR, then either the IDAT chunks of `stream` (a
// finished zlib stream of the filtered rows) and IEND, or, when stream is null, the rows
// filtered and deflated by libpng and zlib at `level`.
bool encode(FILE* file,
            const Picture& picture,
            const Deflated* stream,
            int level,
            const std::vector<PngChunk>& chunks,
            std::vector<png_bytep>* rows,
            PngFailure* failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onPngError, onPngWarning);
  if (!png) {
    snprintf(failure->message, sizeof failure->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
               static_cast<png_uint_32>(picture.height), 8, kColourTypes[picture.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (const PngChunk& chunk : chunks)
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(chunk.type), chunk.data.data(),
                    chunk.data.size());
  if (stream) {
    static const png_byte kIdat[5] = "IDAT", kIend[5] = "IEND";
    for (size_t at = 0; at < stream->size; at += kIdatBytes) {
      const size_t size = std::min(kIdatBytes, stream->size - at);
      png_write_chunk(png, kIdat, stream->data + at, size);
    }
    png_write_chunk(png, kIend, nullptr, 0);
  } else {
    rows->resize(static_cast<size_t>(picture.height));
    for (int32_t y = 0; y < picture.height; ++y)
      (*rows)[static_cast<size_t>(y)] = const_cast<png_bytep>(picture.row(y));
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return true;
}

#if TGAHOST_LIBDEFLATE
// ---- reading: the IDAT chunks inflated whole by libdeflate, the rows unfiltered here ----

#if defined(__SSE2__)
// One pixel of 3 or 4 bytes, widened to 16-bit lanes, and back.
// (Put together in a register: bytes stored and read back as one word would stall.)
template <size_t kPixel>
inline __m128i loadPixel(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  if constexpr (kPixel == 4) v |= uint32_t{p[3]} << 24;
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

template <size_t kPixel>
inline void storePixel(uint8_t* p, __m128i lanes) {
  const auto v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(lanes, lanes)));
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  if constexpr (kPixel == 4) p[3] = static_cast<uint8_t>(v >> 24);
}

// Average or Paeth of a row of 3- or 4-byte pixels, a pixel at a time with its channels side
// by side (each pixel depends on the one before). Each pixel's filtered bytes are read
// before its output is stored, as unfilterRow needs.
template <uint8_t kFilter, size_t kPixel>
void unfilterPixels(const uint8_t* in, const uint8_t* above, size_t bytes, uint8_t* out) {
  const __m128i low = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (size_t i = 0; i < bytes; i += kPixel) {
    const __m128i x = loadPixel<kPixel>(in + i);
    const __m128i b = loadPixel<kPixel>(above + i);
    __m128i predicted;
    if constexpr (kFilter == kFilterAverage) {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      predicted = paeth8(a, b, c);
      c = b;
    }
    a = _mm_and_si128(_mm_add_epi16(x, predicted), low);
    storePixel<kPixel>(out + i, a);
  }
}

template <size_t kPixel>
bool unfilterPixels(uint8_t filter,
                    const uint8_t* in,
                    const uint8_t* above,
                    size_t bytes,
                    uint8_t* out) {
  switch (filter) {
    case kFilterAverage:
      unfilterPixels<kFilterAverage, kPixel>(in, above, bytes, out);
      return true;
    case kFilterPaeth:
      unfilterPixels<kFilterPaeth, kPixel>(in, above, bytes, out);
      return true;
    default:
      return false;
  }
}
#endif

#if defined(TGAHOST_X86_TARGETS)
// Where unfilterSubSteps's shuffle finds each byte of the last whole pixel of a step (-128:
// none, a zero).
constexpr char carryIndex(size_t pixel, size_t j) {
  return static_cast<char>(j < 16 - 16 % pixel ? 16 - 16 % pixel - pixel + j % pixel : 0x80);
}

// Sub undone several pixels a step on processors with SSSE3, instead of a pixel at a time: in
// sixteen bytes, the running sum of each channel takes two to four shifted adds, and the last
// pixel of the step before, spread over the step's pixels by one shuffle, is added. Steps of
// the whole pixels in sixteen bytes; returns how many bytes they took (a whole number of
// pixels). Each step's bytes are read before it stores, and it stores no further than the
// next step reads, so out may lie before in as for unfilterRow.
template <size_t kPixel>
__attribute__((target("ssse3"))) size_t unfilterSubSteps(const uint8_t* in,
                                                         size_t bytes,
                                                         uint8_t* out) {
  constexpr size_t kStep = 16 - 16 % kPixel;
  const __m128i carryOrder = _mm_setr_epi8(
      carryIndex(kPixel, 0), carryIndex(kPixel, 1), carryIndex(kPixel, 2), carryIndex(kPixel, 3),
      carryIndex(kPixel, 4), carryIndex(kPixel, 5), carryIndex(kPixel, 6), carryIndex(kPixel, 7),
      carryIndex(kPixel, 8), carryIndex(kPixel, 9), carryIndex(kPixel, 10), carryIndex(kPixel, 11),
      carryIndex(kPixel, 12), carryIndex(kPixel, 13), carryIndex(kPixel, 14),
      carryIndex(kPixel, 15));
  __m128i carry = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= bytes; i += kStep) {
    __m128i x = load16(in + i);
    x = _mm_add_epi8(x, _mm_slli_si128(x, kPixel));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * kPixel));
    if constexpr (4 * kPixel < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * kPixel));
    if constexpr (8 * kPixel < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 8 * kPixel));
    x = _mm_add_epi8(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
    carry = _mm_shuffle_epi8(x, carryOrder);
  }
  return i;
}

size_t unfilterSubSteps(const uint8_t* in, size_t bytes, size_t pixel, uint8_t* out) {
  static const bool kSsse3 = __builtin_cpu_supports("ssse3");
  if (!kSsse3) return 0;
  switch (pixel) {
    case 1:
      return unfilterSubSteps<1>(in, bytes, out);
    case 2:
      return unfilterSubSteps<2>(in, bytes, out);
    case 3:
      return unfilterSubSteps<3>(in, bytes, out);
    case 4:
      return unfilterSubSteps<4>(in, bytes, out);
    default:
      return 0;
  }
}
#else
size_t unfilterSubSteps(const uint8_t*, size_t, size_t, uint8_t*) {
  return 0;
}
#endif

// One row unfiltered into out (the arguments as for filterRow); false for an unknown filter.
// out may be the filtered bytes' own place moved down (out <= in): the rows are unfiltered in
// the buffer they were inflated into, each byte read before anything is stored over it.
bool unfilterRow(uint8_t filter,
                 const uint8_t* in,
                 const uint8_t* above,
                 size_t bytes,
                 size_t pixel,
                 uint8_t* out) {
  const size_t first = std::min(pixel, bytes);
  if (filter == kFilterSub) {
    size_t i = unfilterSubSteps(in, bytes, pixel, out);
    if (i == 0) {
      memmove(out, in, first);
      i = first;
    }
    for (; i < bytes; ++i)
      out[i] = static_cast<uint8_t>(in[i] + out[i - pixel]);
    return true;
  }
#if defined(__SSE2__)
  if (pixel == 3 && unfilterPixels<3>(filter, in, above, bytes, out)) return true;
  if (pixel == 4 && unfilterPixels<4>(filter, in, above, bytes, out)) return true;
#endif
  switch (filter) {
    case kFilterNone:
      memmove(out, in, bytes);
      return true;
    case kFilterUp: {
      size_t i = 0;
#if defined(__SSE2__)
      for (; i + 16 <= bytes; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_add_epi8(load16(in + i), load16(above + i)));
#endif
      for (; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(in[i] + above[i]);
      return true;
    }
    case kFilterAverage:
      for (size_t i = 0; i < first; ++i)
        out[i] = static_cast<uint8_t>(in[i] + (above[i] >> 1));
      for (size_t i = first; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(in[i] + average(out[i - pixel], above[i]));
      return true;
    case kFilterPaeth:
      for (size_t i = 0; i < first; ++i)
        out[i] = static_cast<uint8_t>(in[i] + above[i]);
      for (size_t i = first; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(in[i] +
                                      paethPredictor(out[i - pixel], above[i], above[i - pixel]));
      return true;
    default:
      return false;
  }
}

// The zlib stream of the image data, from the file's position (just after the first IDAT's
// length and type) on: every IDAT chunk's CRC checked, their data moved down in place into one
// stream in the thread's scratch. At most streamMax bytes of it are looked for. False for
// anything unexpected.
bool gatherStream(FILE* file, size_t streamMax, Deflated* out) {
  const long at = ftell(file);
  if (at < 8 || fseek(file, at - 8, SEEK_SET) != 0) return false;
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || status.st_size < at) return false;
  // Enough of the file for the stream and the chunk framing around it (12 bytes a chunk).
  const size_t rest = static_cast<size_t>(status.st_size - (at - 8));
  const size_t wanted = std::min(rest, streamMax + streamMax / 64 + 4096);
  uint8_t* const bytes = scratch.stream(wanted);
  const size_t got = fread(bytes, 1, wanted, file);
  size_t stream = 0, pos = 0;
  while (pos + 12 <= got && memcmp(bytes + pos + 4, "IDAT", 4) == 0) {
    const uint32_t length = bigEndian32(bytes + pos);
    if (length > got - pos - 12) return false;
    const uint8_t* typeAndData = bytes + pos + 4;
    if (libdeflate_crc32(0, typeAndData, size_t{length} + 4) !=
        bigEndian32(typeAndData + 4 + length))
      return false;
    memmove(bytes + stream, typeAndData + 4, length);
    stream += length;
    pos += size_t{length} + 12;
  }
  // The image data ends at a chunk that is not IDAT, or at the end of the file: what follows it
  // is not read (one verdict: above decode).
  out->data = bytes;
  out->size = stream;
  return stream != 0;
}

// The stream inflated into the picture's own bytes, which have room for the filter bytes, then
// unfiltered there, each row moving down over the filter bytes before it: no second buffer as
// large as the picture. False for anything unexpected.
bool inflateRows(const Deflated& stream, size_t filteredSize, Picture* picture) {
  const size_t rowBytes = picture->rowBytes();
  const size_t height = static_cast<size_t>(picture->height);
  libdeflate_decompressor* const decompressor = scratch.decompressor();
  if (!decompressor || picture->pixels.size() != filteredSize) return false;
  uint8_t* const filtered = picture->pixels.data();
  size_t inflated = 0;
  if (libdeflate_zlib_decompress(decompressor, stream.data, stream.size, filtered, filteredSize,
                                 &inflated) != LIBDEFLATE_SUCCESS ||
      inflated != filteredSize)
    return false;
  const std::vector<uint8_t> zeros(rowBytes, 0);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = filtered + (rowBytes + 1) * y;
    uint8_t* const out = filtered + rowBytes * y;
    const uint8_t* above = y > 0 ? out - rowBytes : zeros.data();
    if (!unfilterRow(in[0], in + 1, above, rowBytes, static_cast<size_t>(picture->channels), out))
      return false;
  }
  picture->pixels.resize(rowBytes * height);
  return true;
}

// The rows of the picture (its size and channels set, as the header says) from the file, whose
// position is where libpng stopped reading the header: just after the first IDAT's length and
// type. Every IDAT chunk's CRC is checked, the zlib stream inflated whole by libdeflate (its
// Adler-32 checked) and the rows unfiltered. False for anything unexpected.
bool readRowsWhole(FILE* file, Picture* picture) {
  const size_t filteredSize = filteredBytes(*picture);
  // deflate's stored blocks add 5 bytes to every 65535 and zlib 6 in all: a longer stream is not
  // this picture's alone, and libpng sorts it out.
  const size_t streamMax = filteredSize + filteredSize / 8192 + 1024;
  Deflated stream;
  return gatherStream(file, streamMax, &stream) && inflateRows(stream, filteredSize, picture);
}

#else
bool readRowsWhole(FILE*, Picture*) {
  return false;
}
#endif

}  // namespace

bool readPng(const std::string& path,
             Picture* picture,
             std::string* error,
             uint64_t maxPixels,
             PngFacts* facts) {
  File file(path, "rb");
  if (!file.get()) {
    *error = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  png_byte signature[8] = {};
  if (fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    *error = "not a PNG file";
    return false;
  }
  rewind(file.get());
  TrnsCut cut;
  const bool cutTrns = findLongTrns(file.get(), &cut);
  rewind(file.get());
  const ScratchDone done;
  PngRead r;
  r.file = file.get();
  r.maxPixels = maxPixels;
  r.cut = cutTrns ? &cut : nullptr;
  r.facts = facts;
  r.picture = picture;
  bool read = decode(&r, kWholeDeflate);
  if (r.retry) {
    // A file libdeflate's path did not take as it expected: libpng reads it, and says what is
    // wrong with it, if anything.
    if (facts) facts->warnings.clear();
    rewind(file.get());
    r.retry = false;
    read = decode(&r, false);
  }
  if (read && cutTrns && facts)
    facts->warnings.push_back("tRNS holds " + std::to_string(cut.length) +
                              " alpha values for a palette of " + std::to_string(cut.entries) +
                              (cut.entries == 1 ? " entry" : " entries") +
                              ": those past the palette's end are ignored");
  if (!read) {
    *error = r.failure.tooLarge ? std::string(r.failure.message)
                                : std::string("damaged PNG file: ") + r.failure.message;
    return false;
  }
  return true;
}

bool writePng(const OutputTarget& path,
              const Picture& picture,
              std::string* error,
              int level,
              const std::vector<PngChunk>& chunks) {
  if (picture.width <= 0 || picture.height <= 0) {
    *error = "a picture of " + std::to_string(picture.width) + " x " +
             std::to_string(picture.height) + " pixels cannot be written as PNG";
    return false;
  }
  if (picture.channels < 1 || picture.channels > 4) {
    *error = "unsupported channel count";
    return false;
  }
  if (level < 0 || level > 9) level = kDefaultPngLevel;
  const ScratchDone done;
  Deflated stream;
  const bool whole = kWholeDeflate && filteredBytes(picture) <= kWholeDeflateBytes;
  if (whole && !deflateRows(picture, level, &stream)) {
    *error = "out of memory";
    return false;
  }
  ReplacingFile out(path);
  if (!out.ok()) {
    *error = out.error();
    return false;
  }
  File file(out.openStream());
  if (!file.get()) {
    *error = out.failure(std::string("cannot write: ") + strerror(errno));
    return false;
  }
  PngFailure failure;
  std::vector<png_bytep> rows;
  if (!encode(file.get(), picture, whole ? &stream : nullptr, level, chunks, &rows, &failure)) {
    *error = out.failure(std::string("cannot write PNG: ") + failure.message);
    return false;
  }
  if (!file.close()) {
    *error = out.failure(std::string("cannot write: ") + strerror(errno));
    return false;
  }
  if (!out.commit()) {
    *error = out.error();
    return false;
  }
  return true;
}

}  // namespace tgahost
