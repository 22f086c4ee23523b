/* What a TGA file means beyond the rows the filter hands over.
 *
 * The filter's probe (fltInfo) reports a size, a depth and a row order; its load (fltLoad)
 * delivers rows exactly as the file stores them. A host that wants the picture the file describes
 * needs more: the image type, the origin (files may be stored right to left, and the filter reads
 * a top-right file as if it were bottom row first), the colour map as the file means it (first
 * entry index, 15/16-bit entries widened), what the alpha channel means (attribute bits, the
 * TGA 2.0 attribute type, premultiplied alpha), where the pixel data ends, and the TGA 2.0 footer,
 * extension area and developer directory.
 *
 * This library reads all of that once, into a TgaMeaning the caller owns, and gives one verdict
 * for the file: complete, truncated (with where the pixel data ends) or refused (with why). It
 * then turns each row the filter delivers into its row of the picture as meant: 8-bit channels,
 * left to right, placed counted from the top.
 *
 * C11 and the C runtime only. Nothing is allocated: every result goes into caller-owned structs,
 * and reading uses a fixed buffer on the stack (16 KiB). Functions keep no state between calls,
 * so different TgaMeaning records may be used on different threads at the same time.
 *
 * Typical use:
 *
 *   TgaMeaning m;
 *   if (tgaMeaningReadPath("in.tga", &m) != TGA_MEANING_OK) ... cannot read the file ...
 *   if (m.verdict != TGA_MEANING_COMPLETE) { char why[160]; tgaMeaningVerdictText(&m, why, 160); }
 *   request.firstRow = tgaMeaningFilterFirstRow(&m, first, count);   (a band, counted from the top)
 *   request.rowCount = count;
 *   ...in the row callback, for the k-th row delivered (docs/examples/picture_band.c in full):
 *   int32_t y = tgaMeaningPictureRow(&m, request.firstRow, count, k);   (-1: outside the picture)
 *   (a run-length load delivers every row whatever the band: both ends of it are checked)
 *   if (y >= first && y < first + count)
 *     tgaMeaningConvertRow(&m, row, 4, rgba + (size_t)(y - first) * width * 4);
 */
#ifndef TGA_MEANING_H
#define TGA_MEANING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TGA_MEANING_VERSION 1

/* On Windows the library also comes as tgameaning.dll: a host that links its import library
 * (tgameaning.lib) defines TGA_MEANING_DLL, as the CMake package's TgaFilter::meaning_dll and
 * tga_filter_dll.pc do for it, so the calls go straight through the import table. The static
 * library and every other platform need nothing. */
#if defined(_WIN32) && defined(TGA_MEANING_BUILDING_DLL)
#define TGA_MEANING_API __declspec(dllexport)
#elif defined(_WIN32) && defined(TGA_MEANING_DLL)
#define TGA_MEANING_API __declspec(dllimport)
#else
#define TGA_MEANING_API
#endif

/* Results of the tgaMeaningRead* functions. A file that is not a TGA file the filter loads is
 * not an error: it is read as far as it goes and gets the verdict TGA_MEANING_REFUSED. */
enum {
  TGA_MEANING_OK = 0,
  TGA_MEANING_ERROR_ARGUMENT = -1, /* a null pointer, or a source without a read function */
  TGA_MEANING_ERROR_OPEN = -2,     /* the path cannot be opened or its length not learned */
  TGA_MEANING_ERROR_READ = -3      /* a read failed before the end of the file */
};

/* The verdict: one per file. */
typedef enum TgaMeaningVerdict {
  TGA_MEANING_COMPLETE = 0, /* every pixel the header declares is in the file */
  /* The pixel data ends early: rowsComplete says where. The filter's uncompressed load then
   * stops with FLT_ERROR_FILE_READ at the first row that is not all there; its run-length load
   * completes every row and succeeds, so only this verdict tells. */
  TGA_MEANING_TRUNCATED = 1,
  TGA_MEANING_REFUSED = 2 /* the filter does not load it, or its rows have no meaning here */
} TgaMeaningVerdict;

/* Why a file is refused (TgaMeaning.refusal), one entry a reason: its code, its value, the words
 * tgaMeaningVerdictText gives it, and the numbers those words show, in order (named by what they
 * are; the library fills them in). The codes and their words come from this one list, so neither
 * can change without the other. A caller may expand the list for a table of its own:
 *   #define ROW(code, value, words, a, b, c) {code, words},
 *   TGA_MEANING_REFUSALS(ROW) */
#define TGA_MEANING_REFUSALS(X)                                                                   \
  /* fewer than 18 bytes */                                                                       \
  X(TGA_MEANING_REFUSAL_SHORT_HEADER, 1, "shorter than a TGA header (%llu bytes)", FILE_BYTES,    \
    NONE, NONE)                                                                                   \
  /* colour-map type other than 0 or 1 */                                                         \
  X(TGA_MEANING_REFUSAL_COLOR_MAP_TYPE, 2, "colour-map type %llu: only 0 and 1 are defined",      \
    COLOR_MAP_TYPE, NONE, NONE)                                                                   \
  /* image type other than 1, 2, 3, 9, 10, 11 */                                                  \
  X(TGA_MEANING_REFUSAL_IMAGE_TYPE, 3, "image type %llu is not one the filter reads", IMAGE_TYPE, \
    NONE, NONE)                                                                                   \
  /* colour-mapped with a pixel depth other than 8 */                                             \
  X(TGA_MEANING_REFUSAL_INDEXED_DEPTH, 4, "colour-mapped at %llu bits per pixel; only 8 is read", \
    PIXEL_DEPTH, NONE, NONE)                                                                      \
  /* colour-mapped, colour-map type 0 and no entries */                                           \
  X(TGA_MEANING_REFUSAL_NO_COLOR_MAP, 5, "colour-mapped without a colour map", NONE, NONE, NONE)  \
  /* a pixel depth other than 8, 15, 16, 24 or 32 */                                              \
  X(TGA_MEANING_REFUSAL_PIXEL_DEPTH, 6,                                                           \
    "a pixel depth of %llu; the filter reads 8, 15, 16, 24 and 32", PIXEL_DEPTH, NONE, NONE)      \
  /* grey-scale at 24 or 32 bits: no meaning defined */                                           \
  X(TGA_MEANING_REFUSAL_LAYOUT, 7,                                                                \
    "image type %llu at %llu bits per pixel is not a layout this tool converts", IMAGE_TYPE,      \
    PIXEL_DEPTH, NONE)                                                                            \
  /* the image ID runs past the end of the file */                                                \
  X(TGA_MEANING_REFUSAL_IMAGE_ID_CUT, 8, "image ID of %llu bytes runs past the end of the file",  \
    ID_LENGTH, NONE, NONE)                                                                        \
  /* a colour map the filter reads: more than 256 entries */                                      \
  X(TGA_MEANING_REFUSAL_COLOR_MAP_COUNT, 9, "colour map of %llu entries; at most 256 are read",   \
    COLOR_MAP_LENGTH, NONE, NONE)                                                                 \
  /* ... or more than 1024 bytes */                                                               \
  X(TGA_MEANING_REFUSAL_COLOR_MAP_BYTES, 10,                                                      \
    "colour map of %llu entries of %llu bits (%llu bytes); at most 1024 bytes are read",          \
    COLOR_MAP_LENGTH, COLOR_MAP_ENTRY_SIZE, COLOR_MAP_BYTES)                                      \
  /* ... or cut short by the end of the file */                                                   \
  X(TGA_MEANING_REFUSAL_COLOR_MAP_CUT, 11,                                                        \
    "colour map of %llu bytes is cut short: the file holds %llu bytes after the header and "      \
    "image ID",                                                                                   \
    COLOR_MAP_BYTES, BYTES_AFTER_ID, NONE)

#define TGA_MEANING_ENUM_VALUE_(code, value, words, a, b, c) code = value,
typedef enum TgaMeaningRefusal {
  TGA_MEANING_REFUSAL_NONE = 0,
  TGA_MEANING_REFUSALS(TGA_MEANING_ENUM_VALUE_)
} TgaMeaningRefusal;

/* How the filter delivers a row's pixels: the file's own bytes. */
typedef enum TgaMeaningLayout {
  TGA_MEANING_LAYOUT_NONE = 0,     /* refused files */
  TGA_MEANING_LAYOUT_INDEXED8,     /* 1 byte: index into TgaMeaning.palette */
  TGA_MEANING_LAYOUT_GREY8,        /* 1 byte: grey (grey-scale, and true-colour at 8 bits) */
  TGA_MEANING_LAYOUT_GREY_ALPHA16, /* 2 bytes: grey, alpha (grey-scale at 15 or 16 bits) */
  TGA_MEANING_LAYOUT_BGR555, /* 2 bytes little-endian: blue 0-4, green 5-9, red 10-14, bit 15 */
  TGA_MEANING_LAYOUT_BGR24,  /* 3 bytes: blue, green, red */
  TGA_MEANING_LAYOUT_BGRA32  /* 4 bytes: blue, green, red, alpha */
} TgaMeaningLayout;

/* Descriptor bits 4 (right to left) and 5 (top to bottom): where the first stored pixel is. */
typedef enum TgaMeaningOrigin {
  TGA_MEANING_BOTTOM_LEFT = 0,
  TGA_MEANING_BOTTOM_RIGHT = 1,
  TGA_MEANING_TOP_LEFT = 2,
  TGA_MEANING_TOP_RIGHT = 3
} TgaMeaningOrigin;

/* What the TGA 2.0 attribute type says of the alpha channel. STORED: no valid extension area or
 * a type this library does not know, so the layout's own rule applies; IGNORE: types 0, 1, 2;
 * STRAIGHT: type 3; PREMULTIPLIED: type 4. */
typedef enum TgaMeaningAlphaUse {
  TGA_MEANING_ALPHA_USE_STORED = 0,
  TGA_MEANING_ALPHA_USE_IGNORE,
  TGA_MEANING_ALPHA_USE_STRAIGHT,
  TGA_MEANING_ALPHA_USE_PREMULTIPLIED
} TgaMeaningAlphaUse;

/* The picture's alpha once every rule is applied (TgaMeaning.alpha). */
typedef enum TgaMeaningAlpha {
  TGA_MEANING_ALPHA_NONE = 0,     /* opaque: the picture has no alpha channel */
  TGA_MEANING_ALPHA_STRAIGHT,     /* alpha as stored */
  TGA_MEANING_ALPHA_PREMULTIPLIED /* as stored; colour is divided by it on conversion */
} TgaMeaningAlpha;

/* The 18-byte header, fields as stored. */
typedef struct TgaMeaningHeader {
  uint8_t idLength;
  uint8_t colorMapType;
  uint8_t imageType;
  uint16_t colorMapFirst; /* first entry index */
  uint16_t colorMapLength;
  uint8_t colorMapEntrySize; /* bits */
  uint16_t xOrigin;
  uint16_t yOrigin;
  uint16_t width;
  uint16_t height;
  uint8_t pixelDepth;
  uint8_t descriptor;
} TgaMeaningHeader;

/* The TGA 2.0 extension area (495 bytes). Strings end with their terminating zero. */
typedef struct TgaMeaningExtension {
  uint16_t size;
  char author[41];
  char comments[4][81];
  uint16_t date[6]; /* month, day, year, hour, minute, second */
  char jobName[41];
  uint16_t jobTime[3]; /* hours, minutes, seconds */
  char software[41];
  uint16_t softwareVersion; /* times 100 */
  char softwareLetter;      /* ' ' when none */
  uint32_t keyColor;        /* A8R8G8B8 */
  uint16_t pixelAspect[2];  /* width, height; 0 as width: none given */
  uint16_t gamma[2];        /* numerator, denominator; 0 as denominator: none given */
  uint32_t colorCorrectionOffset;
  uint32_t postageStampOffset;
  uint32_t scanLineOffset;
  uint8_t attributeType;
  /* The postage stamp's first two bytes, when its offset lies inside the file after the pixels. */
  uint8_t postageStamp;
  uint8_t postageStampWidth;
  uint8_t postageStampHeight;
} TgaMeaningExtension;

typedef struct TgaMeaningDeveloperTag {
  uint16_t tag;
  uint32_t offset;
  uint32_t size;
} TgaMeaningDeveloperTag;

/* Something in the file that is ignored (TgaMeaningProblem.kind), one entry a kind, as
 * TGA_MEANING_REFUSALS: its code, its value, the words tgaMeaningProblemText gives it, and which
 * of the problem's numbers (OFFSET, VALUE, VALUE2) those words show, in order. */
#define TGA_MEANING_PROBLEMS(X)                                                                    \
  /* value: the ID's length */                                                                     \
  X(TGA_MEANING_PROBLEM_IMAGE_ID_CUT, 1, "image ID of %llu bytes runs past the end of the file",   \
    VALUE, NONE, NONE)                                                                             \
  /* offset: where it would start */                                                               \
  X(TGA_MEANING_PROBLEM_EXTENSION_OUTSIDE, 2,                                                      \
    "extension area at %llu does not fit inside the file: ignored", OFFSET, NONE, NONE)            \
  /* value: where the pixel data ends */                                                           \
  X(TGA_MEANING_PROBLEM_EXTENSION_OVERLAPS, 3,                                                     \
    "extension area at %llu overlaps the pixel data (which ends at %llu): ignored", OFFSET, VALUE, \
    NONE)                                                                                          \
  /* value: the size it gives */                                                                   \
  X(TGA_MEANING_PROBLEM_EXTENSION_SIZE, 4,                                                         \
    "extension area at %llu gives its size as %llu bytes, not 495: ignored", OFFSET, VALUE, NONE)  \
  /* a string field without its terminating zero */                                                \
  X(TGA_MEANING_PROBLEM_EXTENSION_STRING, 5,                                                       \
    "extension area at %llu holds a string without its terminating zero: ignored", OFFSET, NONE,   \
    NONE)                                                                                          \
  /* outside the file or inside the pixel data */                                                  \
  X(TGA_MEANING_PROBLEM_POSTAGE_STAMP, 6,                                                          \
    "postage stamp at %llu is outside the file or inside the pixel data: ignored", OFFSET, NONE,   \
    NONE)                                                                                          \
  /* the same */                                                                                   \
  X(TGA_MEANING_PROBLEM_SCAN_LINE_TABLE, 7,                                                        \
    "scan-line table at %llu is outside the file or inside the pixel data", OFFSET, NONE, NONE)    \
  /* the same */                                                                                   \
  X(TGA_MEANING_PROBLEM_COLOR_CORRECTION, 8,                                                       \
    "colour-correction table at %llu is outside the file or inside the pixel data", OFFSET, NONE,  \
    NONE)                                                                                          \
  /* the developer directory does not fit */                                                       \
  X(TGA_MEANING_PROBLEM_DEVELOPER_OUTSIDE, 9,                                                      \
    "developer directory at %llu does not fit inside the file: ignored", OFFSET, NONE, NONE)       \
  /* it starts inside the pixel data */                                                            \
  X(TGA_MEANING_PROBLEM_DEVELOPER_OVERLAPS, 10,                                                    \
    "developer directory at %llu overlaps the pixel data: ignored", OFFSET, NONE, NONE)            \
  /* value: the tag count it gives */                                                              \
  X(TGA_MEANING_PROBLEM_DEVELOPER_TOO_MANY, 11,                                                    \
    "developer directory at %llu lists %llu tags, more than fit inside the file: ignored", OFFSET, \
    VALUE, NONE)                                                                                   \
  /* value: the tag, value2: its size; outside the file */                                         \
  X(TGA_MEANING_PROBLEM_DEVELOPER_TAG, 12,                                                         \
    "developer tag %llu at %llu (%llu bytes) is outside the file", VALUE, OFFSET, VALUE2)          \
  /* value: bytes of the footer the pixel data uses */                                             \
  X(TGA_MEANING_PROBLEM_PIXELS_INTO_FOOTER, 13,                                                    \
    "pixel data runs %llu byte(s) into the footer at %llu: read as pixels, as the filter and "     \
    "most readers read them",                                                                      \
    VALUE, OFFSET, NONE)

typedef enum TgaMeaningProblemKind {
  TGA_MEANING_PROBLEMS(TGA_MEANING_ENUM_VALUE_)
} TgaMeaningProblemKind;

typedef struct TgaMeaningProblem {
  int kind; /* TgaMeaningProblemKind */
  uint64_t offset;
  uint64_t value;
  uint64_t value2;
} TgaMeaningProblem;

#define TGA_MEANING_MAX_PROBLEMS 16
#define TGA_MEANING_MAX_DEVELOPER_TAGS 64

typedef struct TgaMeaning {
  uint64_t fileBytes;
  TgaMeaningHeader header; /* as stored; valid when fileBytes >= 18 */

  /* ---- the verdict ---- */
  TgaMeaningVerdict verdict;
  TgaMeaningRefusal refusal;

  /* ---- where things are ---- */
  uint64_t imageIdOffset; /* 18 */
  uint8_t imageId[255];   /* the image ID's bytes as stored */
  uint32_t imageIdBytes;  /* how many of them the file holds */
  /* The colour map as the load reads it: present when the colour-map type is 1, and also for a
   * colour-mapped image whose type byte is 0 but which declares entries. */
  uint8_t colorMapPresent;
  uint64_t colorMapOffset;
  uint64_t colorMapBytes;       /* length x bytes per entry; 0 when absent */
  uint8_t colorMap[1024];       /* its first bytes as stored (the part that can reach index 255) */
  uint32_t colorMapBytesStored; /* how many of colorMap hold file bytes */
  uint64_t pixelDataOffset;     /* 18 + idLength + colorMapBytes */

  /* ---- what the rows mean ---- */
  uint8_t runLength;       /* image types 9, 10, 11 */
  TgaMeaningLayout layout; /* how the filter delivers a row */
  uint32_t rowBytes;       /* bytes of one delivered row: width x bytes per pixel */
  TgaMeaningOrigin origin; /* descriptor bits 4 and 5 */
  uint8_t alphaBits;       /* descriptor bits 0-3, as declared */
  TgaMeaningAlphaUse alphaUse;
  TgaMeaningAlpha alpha;   /* what the picture's alpha is, all rules applied */
  int32_t channels;        /* the picture: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA */
  uint8_t palette[256][4]; /* INDEXED8: red, green, blue, alpha; entries beyond the map zero */

  /* ---- the pixel data ---- */
  /* Uncompressed: bytesNeeded is what the header declares. Run-length: what the packets use to
   * cover every pixel, known only once they are all there (0 while truncated). */
  uint64_t pixelBytesNeeded;
  uint64_t pixelBytesPresent;
  uint64_t pixelsPresent; /* pixels the present data covers, at most width x height */
  uint32_t rowsComplete;  /* rows, in the file's order, whose pixels are all present */
  uint64_t trailingBytes; /* between the pixel data and the next TGA 2.0 area or the end */
  /* Run-length packet scan. */
  uint64_t runPacketsCrossingRows; /* run packets that continue into the next row */
  uint64_t rawPacketsCrossingRows; /* raw packets that do */
  uint64_t pixelsPastPicture;      /* pixels the last packet declares beyond the last pixel */
  /* Colour-mapped files: the largest index the present pixels use (-1 when none), and how many
   * pixels use an index that the map gives no entry (below its first index or past its end). */
  int32_t largestIndex;
  uint64_t pixelsBeyondMap;
  /* 16-bit true-colour files: whether any present pixel sets bit 15. */
  uint8_t alphaBitSet;

  /* ---- TGA 2.0 ---- */
  uint8_t footer; /* the signature is in the last 26 bytes */
  uint32_t extensionOffset;
  uint32_t developerOffset;
  uint8_t extensionValid;
  TgaMeaningExtension extension;
  uint8_t developerValid;
  uint32_t developerTagCount; /* all the directory lists */
  TgaMeaningDeveloperTag developerTags[TGA_MEANING_MAX_DEVELOPER_TAGS]; /* the first of them */

  uint32_t problemCount; /* all found; the first TGA_MEANING_MAX_PROBLEMS are kept */
  TgaMeaningProblem problems[TGA_MEANING_MAX_PROBLEMS];

  /* ---- more of the pixel scan (present pixels only, as the counts above) ---- */
  /* 15/16-bit true-colour files: pixels that set bit 15, and pixels that clear it. */
  uint64_t pixelsBit15Set;
  uint64_t pixelsBit15Clear;
  /* 32-bit true-colour and 15/16-bit grey-scale files: pixels whose alpha byte (the fourth
   * byte; the second) is not 255, and pixels whose alpha byte is 0. */
  uint64_t alphaBytesNot255;
  uint64_t alphaBytesZero;

  /* A 32-bit true-colour file whose fourth bytes no attribute type explains (no valid extension
   * area, or a type this library does not know) and which are 0 in every present pixel: a file
   * whose writer left the bytes unset. Its picture is taken as opaque (alpha, channels 3), as
   * OpenImageIO and DirectXTex read such files, and this is set; tgaMeaningKeepZeroAlpha gives
   * the alpha back as stored. */
  uint8_t zeroAlphaIgnored;
  /* Pixel data that ends early in a file with a footer: the bytes of what follows it (the
   * footer, an extension area) that would make it whole, read as pixels as readers that know
   * no footer read them; 0 when even those do not. */
  uint64_t footerBytesAsPixels;
  /* 32-bit true-colour and 16-bit grey-scale files: pixels whose colour moves by more than 8
   * levels when premultiplied by their alpha and divided again at 8 bits, truncating. */
  uint64_t alphaBytesAssociationLossy;
} TgaMeaning;

/* Where the bytes come from. read copies up to `size` bytes at `offset` into `buffer` and returns
 * how many it copied (fewer only at the end of the file), or -1 when reading fails. `size` is the
 * file's length in bytes. */
typedef struct TgaMeaningSource {
  void* context;
  int64_t (*read)(void* context, uint64_t offset, void* buffer, size_t size);
  uint64_t size;
} TgaMeaningSource;

/* Reads the file's meaning into *meaning (cleared first). TGA_MEANING_OK whatever the verdict;
 * an error only when the bytes cannot be had. The whole pixel data is read, in blocks and once,
 * for run-length files (the packet scan) and for colour-mapped, 15/16-bit and 32-bit ones (the
 * indices, bit 15, the alpha bytes); for the other uncompressed files only its length is looked
 * at. */
TGA_MEANING_API int tgaMeaningRead(const TgaMeaningSource* source, TgaMeaning* meaning);
/* The same for bytes the caller holds (the whole file). */
TGA_MEANING_API int tgaMeaningReadBytes(const void* bytes, size_t size, TgaMeaning* meaning);
/* The same for a file by path (opened with fopen, read, closed). A path that cannot be opened or
 * seeked (a pipe) gives TGA_MEANING_ERROR_OPEN, with errno as the C runtime left it. */
TGA_MEANING_API int tgaMeaningReadPath(const char* path, TgaMeaning* meaning);

/* Developer tags beyond the TGA_MEANING_MAX_DEVELOPER_TAGS kept: tags first .. first+count-1 of
 * the directory, read again from the source. Returns how many were read into `tags`. */
TGA_MEANING_API uint32_t tgaMeaningReadDeveloperTags(const TgaMeaningSource* source,
                                                     const TgaMeaning* meaning,
                                                     uint32_t first,
                                                     uint32_t count,
                                                     TgaMeaningDeveloperTag* tags);

/* ---- words ---- */

/* The verdict in words, into text (always terminated when capacity > 0): "complete", "pixel data
 * ends after row 3 of 10", or the refusal ("colour map of 300 entries; at most 256 are read").
 * Returns the length the whole text needs, as snprintf does. */
TGA_MEANING_API size_t tgaMeaningVerdictText(const TgaMeaning* meaning,
                                             char* text,
                                             size_t capacity);
/* One problem in words ("extension area at 120 does not fit inside the file: ignored"). */
TGA_MEANING_API size_t tgaMeaningProblemText(const TgaMeaningProblem* problem,
                                             char* text,
                                             size_t capacity);
/* "complete", "truncated" or "refused"; NULL for a value that is no verdict. */
TGA_MEANING_API const char* tgaMeaningVerdictName(TgaMeaningVerdict verdict);
/* "uncompressed true-colour", "run-length colour-mapped", ...; NULL for unknown types. */
TGA_MEANING_API const char* tgaMeaningImageTypeName(uint8_t imageType);
/* "bottom-left", "bottom-right", "top-left", "top-right" for descriptor bits 4 and 5. */
TGA_MEANING_API const char* tgaMeaningOriginName(uint8_t descriptor);
/* "no alpha data", "undefined data, to be ignored", "undefined data, to be kept", "alpha",
 * "premultiplied alpha", or "reserved". */
TGA_MEANING_API const char* tgaMeaningAttributeTypeName(uint8_t attributeType);

/* ---- rows ---- */

/* A band is picture rows first .. first+count-1 with 0 <= first, 0 <= count and first + count at
 * most the height; the functions below refuse any other (and a null meaning) as each says. */

/* The FltLoadRequest.firstRow that makes the filter deliver picture rows first .. first+count-1
 * (counted from the top). The filter takes a top-right file as bottom row first, so such a band
 * is asked for from the other end. A run-length load delivers every row whatever is asked. -1
 * for a band outside the picture. */
TGA_MEANING_API int32_t tgaMeaningFilterFirstRow(const TgaMeaning* meaning,
                                                 int32_t first,
                                                 int32_t count);

/* The picture row (counted from the top) that the rowsDelivered-th row of a load shows, for a
 * load asked for `count` rows from requestFirstRow (the values put in FltLoadRequest): an
 * uncompressed load delivers that band in the file's order, a run-length load every row. -1 for a
 * row outside the picture or the band, and for a band outside the picture. */
TGA_MEANING_API int32_t tgaMeaningPictureRow(const TgaMeaning* meaning,
                                             int32_t requestFirstRow,
                                             int32_t count,
                                             int32_t rowsDelivered);

/* How many rows from the start of the pixel data (in the file's order) a load of picture rows
 * first .. first+count-1 reads: an uncompressed load reads up to the band's last row in the
 * file, a run-length load every row. A truncated file holds the band when this is at most
 * rowsComplete. UINT32_MAX (more rows than any file holds) for a band outside the picture. */
TGA_MEANING_API uint32_t tgaMeaningFileRowsNeeded(const TgaMeaning* meaning,
                                                  int32_t first,
                                                  int32_t count);

/* One row as the filter delivered it (rowBytes bytes) into its row of the picture: left to right
 * whatever the origin, `channels` 8-bit channels a pixel (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA;
 * 0 for meaning->channels). Colour becomes grey by its luma (BT.601); missing alpha is 255;
 * premultiplied colour is divided by its alpha. `out` holds width x channels bytes. */
TGA_MEANING_API void tgaMeaningConvertRow(const TgaMeaning* meaning,
                                          const uint8_t* row,
                                          int32_t channels,
                                          uint8_t* out);

/* The conversion itself, for rows that are not a file's (a host's own buffers): `width` pixels of
 * `layout` at `row`, mirrored when `mirrored`, with `alpha` as the picture's alpha, indices
 * through `palette` (red, green, blue, alpha; may be NULL for other layouts). */
TGA_MEANING_API void tgaMeaningConvertPixels(TgaMeaningLayout layout,
                                             TgaMeaningAlpha alpha,
                                             const uint8_t (*palette)[4],
                                             int mirrored,
                                             int32_t width,
                                             const uint8_t* row,
                                             int32_t channels,
                                             uint8_t* out);

/* The channels a picture of `layout` has: `layoutAlpha` says whether the layout's alpha is
 * there (4-byte colour-map entries, bit 15 taken as alpha); the alpha use then decides. */
TGA_MEANING_API int32_t tgaMeaningChannels(TgaMeaningLayout layout,
                                           int layoutAlpha,
                                           TgaMeaningAlphaUse use);

/* Undoes the rule zeroAlphaIgnored tells of: the fourth bytes are alpha as stored (a wholly
 * transparent picture), for a host whose user asked for the bytes as they are. Nothing changes
 * when the rule did not apply. */
TGA_MEANING_API void tgaMeaningKeepZeroAlpha(TgaMeaning* meaning);

/* 5-bit fields widened as 15/16-bit pixels and colour-map entries are: (v << 3) | (v >> 2). */
TGA_MEANING_API uint8_t tgaMeaningWiden5(uint32_t v);
/* An 8-bit colour channel divided by its alpha (rounded, at most 255; alpha 0 gives 0). */
TGA_MEANING_API uint8_t tgaMeaningUnpremultiply(uint8_t channel, uint8_t alpha);

/* Whether bit 15 of a 16-bit pixel is alpha rather than an attribute to ignore: when the
 * attribute type says the file has alpha (`use` STRAIGHT or PREMULTIPLIED), declared or not;
 * otherwise when attribute bits are `declared` and some pixel sets the bit (`anySet`), since a
 * file that declares the bit but never sets it would otherwise be invisible. The alpha use still
 * decides the channels (tgaMeaningChannels). */
TGA_MEANING_API int tgaMeaningBit15IsAlpha(int declared, TgaMeaningAlphaUse use, int anySet);

/* The TGA 2.0 footer's signature (its last 18 bytes, the terminating zero with them, so
 * sizeof gives 18) and the size of the extension area, for hosts that write those areas. */
#define TGA_MEANING_FOOTER_SIGNATURE "TRUEVISION-XFILE."
#define TGA_MEANING_EXTENSION_BYTES 495u

#ifdef __cplusplus
}
#endif

#endif /* TGA_MEANING_H */
