#include "tga_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "host/kernel/kernel_host.h"
#include "host_interface/flt_codes.h"
#include "host_interface/host_services.h"
#include "quantize.h"
#include "safe_file.h"
#include "tga_extras.h"
#include "utf8_path.h"

namespace tgahost {

std::string describeResult(int32_t code) {
  const char* meaning = fltResultMeaning(code);
  switch (code) {
    case HOST_ERROR_NO_MEMORY:
      meaning = "the host ran out of memory";
      break;
    case HOST_ERROR_EXTRA_ROW:
      meaning = "the plug-in delivered more rows than the picture holds";
      break;
    case HOST_ERROR_ROW_INDEX:
      meaning = "the plug-in asked for a row outside the picture";
      break;
    default:
      break;
  }
  return std::string(meaning ? meaning : "unexpected result") + " (" + std::to_string(code) + ")";
}

std::string truncationPlace(const TgaInfo& info) {
  return verdictReason(info.meaning());
}

std::string truncationMessage(const TgaInfo& info) {
  return "truncated: " + truncationPlace(info);
}

std::string TgaInfo::compression() const {
  std::string out;
  for (char16_t c : record.compression) {
    if (c == 0) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

namespace {

// What a failed load or save says: a block the kernel refused on this thread during the call
// means the filter ran out of memory, whatever code it chose to return for that.
std::string operationFailure(int32_t result, uint32_t allocRefusalsBefore) {
  if (result != HOST_ERROR_NO_MEMORY && kernelAllocRefusals() != allocRefusalsBefore)
    return "out of memory: the plug-in could not get a buffer (" + describeResult(result) + ")";
  return describeResult(result);
}

// Closes the handle the host opened for the probe on every exit (the filter keeps its own guard
// for the files it opens).
class ProbeFile {
 public:
  explicit ProbeFile(HostFileHandle handle) : handle_(handle) {}
  ~ProbeFile() {
    if (handle_ != HOST_INVALID_FILE) hostFileClose(handle_);
  }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  HostFileHandle get() const { return handle_; }

 private:
  HostFileHandle handle_;
};

// The probe's handle as the meaning library's source, so that the file's facts are read through
// the handle the probe used: one open of the file for both. The first failure's errno is kept.
struct HandleSource {
  HostFileHandle handle = HOST_INVALID_FILE;
  int cause = 0;
};

int64_t readThroughHandle(void* context, uint64_t offset, void* buffer, size_t size) {
  auto* source = static_cast<HandleSource*>(context);
  errno = 0;
  if (hostFileSeek(source->handle, static_cast<int32_t>(offset & 0xFFFFFFFFu),
                   static_cast<int32_t>(offset >> 32), HOST_SEEK_SET) < 0) {
    if (!source->cause) source->cause = errno;
    return -1;
  }
  const int32_t want = static_cast<int32_t>(std::min<size_t>(size, 1u << 30));
  const int32_t got = hostFileRead(source->handle, buffer, want);
  if (got < 0 && !source->cause) source->cause = errno;
  return got;
}

// ---- load ----

// The band of picture rows a load keeps, and what is asked of the filter for it.
struct Band {
  int32_t first = 0;  // counted from the top of the picture
  int32_t count = 0;
  int32_t filterFirst = 0;  // FltLoadRequest.firstRow
};

// Where the rows of a load go: each row the band keeps, as the filter delivered it, with its place
// in the band (0 = the band's top row).
struct RowSink {
  void* context = nullptr;
  void (*take)(void* context, const uint8_t* row, int32_t at) = nullptr;
};

struct Delivery {
  const TgaMeaning* meaning = nullptr;
  Band band;
  RowSink sink;
  std::vector<uint8_t> arrived;  // per band row: 1 once it has arrived
  int32_t rowsKept = 0;
};

int32_t FLT_CALL receiveRow(void* userData,
                            BitmapDesc* /*bitmap*/,
                            uint8_t* row,
                            int32_t /*rowFlags*/,
                            int32_t rowsDelivered,
                            int32_t /*rowCount*/,
                            void* /*callbackParam*/) {
  auto* load = static_cast<Delivery*>(userData);
  const Band& band = load->band;
  const int32_t y =
      tgaMeaningPictureRow(load->meaning, band.filterFirst, band.count, rowsDelivered);
  if (y < 0) return HOST_ERROR_EXTRA_ROW;
  // A run-length file delivers every row; the band keeps its own.
  if (y < band.first || y >= band.first + band.count) return FLT_SUCCESS;
  const auto at = static_cast<size_t>(y - band.first);
  if (load->arrived[at]) return HOST_ERROR_EXTRA_ROW;
  load->arrived[at] = 1;
  ++load->rowsKept;
  load->sink.take(load->sink.context, row, y - band.first);
  return FLT_SUCCESS;
}

std::string declaredSize(const TgaInfo& info) {
  return "declares " + std::to_string(info.record.width) + " x " +
         std::to_string(info.record.height) + " (" +
         describePixelCount(uint64_t{info.record.width} * info.record.height) + ")";
}

// How a truncated file's data falls short of a band: not at all; it ends early although the
// file's length could hold the band (said as where the data ends); or the length alone shows
// that it cannot (said with both figures): an uncompressed band's bytes, or for run-length data
// the least its packets can take (one packet of 1 + bytes per pixel for every 128 pixels).
enum class Shortfall { None, EndsEarly, TooShort };

struct BandShortfall {
  Shortfall kind = Shortfall::None;
  uint64_t held = 0;    // bytes of pixel data the file holds
  uint64_t needed = 0;  // what the band needs, at least
};

BandShortfall bandShortfall(const TgaInfo& info, const Band& band) {
  const TgaMeaning& m = info.meaning();
  BandShortfall out;
  const uint32_t rows = tgaMeaningFileRowsNeeded(&m, band.first, band.count);
  if (m.verdict != TGA_MEANING_TRUNCATED || rows <= m.rowsComplete) return out;
  out.held = m.fileBytes > m.pixelDataOffset ? m.fileBytes - m.pixelDataOffset : 0;
  const uint64_t bytesPerPixel = (m.header.pixelDepth + 7u) / 8u;
  out.needed = m.runLength
                   ? (uint64_t{m.header.width} * m.header.height + 127) / 128 * (1 + bytesPerPixel)
                   : uint64_t{rows} * m.rowBytes;
  out.kind = out.held >= out.needed ? Shortfall::EndsEarly : Shortfall::TooShort;
  return out;
}

// Why a truncated file is refused for a band that falls short.
std::string truncationRefusal(const TgaInfo& info, const BandShortfall& shortfall) {
  if (shortfall.kind == Shortfall::EndsEarly) return truncationMessage(info);
  const uint64_t held = shortfall.held;
  return declaredSize(info) + " but holds " + std::to_string(held) + " byte" +
         (held == 1 ? "" : "s") + " of pixel data (" +
         (info.meaning().runLength ? "at least " : "") + std::to_string(shortfall.needed) +
         " needed)";
}

// Everything a load decides before the filter is asked for rows: the probe and the file's facts,
// its verdict, the band, and the limit. Nothing is allocated before this has passed.
bool planLoad(const Plugin& plugin,
              const std::string& path,
              const LoadOptions& options,
              TgaInfo* info,
              Band* band,
              std::string* error) {
  if (!probeTga(plugin, path, info, error)) return false;
  if (options.keepZeroAlpha) tgaMeaningKeepZeroAlpha(&info->facts.meaning);
  const TgaMeaning& m = info->meaning();
  if (m.verdict == TGA_MEANING_REFUSED) {
    *error = verdictReason(m);
    return false;
  }
  const int32_t height = static_cast<int32_t>(info->record.height);
  const int32_t first = options.firstRow;
  const int32_t count = options.rowCount < 0 ? height - first : options.rowCount;
  if (first < 0 || count < 0 || first > height || count > height - first) {
    *error = "rows " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
             " are outside the picture's " + std::to_string(height) + " rows";
    return false;
  }
  if (options.readBufferSize < 1) {
    *error = "the read buffer needs at least 1 byte";
    return false;
  }
  band->first = first;
  band->count = count;
  band->filterFirst = tgaMeaningFilterFirstRow(&m, first, count);
  // A band of a truncated file that needs rows the file does not hold is refused unless
  // truncated data is allowed; truncatedAfterRow then says where the data ends.
  const BandShortfall shortfall = bandShortfall(*info, *band);
  if (shortfall.kind != Shortfall::None &&
      (options.allowTruncated || shortfall.kind == Shortfall::EndsEarly))
    info->truncatedAfterRow = static_cast<int32_t>(m.rowsComplete);
  if (!options.allowTruncated && shortfall.kind != Shortfall::None) {
    *error = truncationRefusal(*info, shortfall);
    return false;
  }
  if (uint64_t{info->record.width} * info->record.height > options.maxPixels) {
    *error =
        declaredSize(*info) + ", more than the limit of " + describePixelCount(options.maxPixels);
    return false;
  }
  // The band's largest picture (4 bytes a pixel) must fit one buffer whatever limit the caller
  // set: in a 32-bit build its bytes would wrap long before 65535 x 65535 pixels.
  size_t bytes = 0;
  if (!imageBytes(info->record.width, 4, static_cast<uint64_t>(count), &bytes)) {
    *error = declaredSize(*info) + ", more than one buffer of this build holds (at most " +
             std::to_string(kMaxBufferBytes) + " bytes)";
    return false;
  }
  return true;
}

// Asks the filter for the band's rows and hands each to the sink. Rows that a truncated file does
// not hold may be missing from what arrived (delivery->arrived says which).
bool deliverRows(const Plugin& plugin,
                 const std::string& path,
                 const LoadOptions& options,
                 const TgaInfo& info,
                 Delivery* delivery,
                 std::string* error) {
  BitmapDesc bitmap{};
  bitmap.width = static_cast<int32_t>(info.record.width);
  bitmap.height = static_cast<int32_t>(info.record.height);
  bitmap.bitsPerPixel = info.record.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = receiveRow;
  request.userData = delivery;
  request.readBufferSize = options.readBufferSize;
  request.firstRow = delivery->band.filterFirst;
  request.rowCount = delivery->band.count;
  const uint32_t allocRefusals = kernelAllocRefusals();
  const int32_t result = plugin.load(&request);
  // The palette store keeps what the filter set for this bitmap until the host drops it; the
  // picture's palette is the file's own, from its facts.
  kernelForgetBitmapPalette(&bitmap);
  // An uncompressed load of rows the file does not hold stops at the short row.
  const bool cut = bandShortfall(info, delivery->band).kind != Shortfall::None;
  if (cut && (result == FLT_SUCCESS || result == FLT_ERROR_FILE_READ)) return true;
  if (result != FLT_SUCCESS) {
    *error = "load failed: " + operationFailure(result, allocRefusals);
    return false;
  }
  if (delivery->rowsKept != delivery->band.count) {
    *error = "the plug-in delivered " + std::to_string(delivery->rowsKept) + " of " +
             std::to_string(delivery->band.count) + " rows";
    return false;
  }
  return true;
}

// Plans the load and delivers its rows to `sink`; `begin` makes the sink ready once the band is
// known (it may allocate) and returns false with *error set when it cannot.
template <typename Begin>
bool loadInto(const Plugin& plugin,
              const std::string& path,
              const LoadOptions& options,
              TgaInfo* info,
              RowSink sink,
              Begin begin,
              std::vector<uint8_t>* arrived,
              std::string* error) {
  Delivery delivery;
  if (!planLoad(plugin, path, options, info, &delivery.band, error)) return false;
  delivery.meaning = &info->meaning();
  delivery.sink = sink;
  try {
    delivery.arrived.assign(static_cast<size_t>(delivery.band.count), 0);
    if (!begin(delivery.band, error)) return false;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  if (!deliverRows(plugin, path, options, *info, &delivery, error)) return false;
  if (arrived) *arrived = std::move(delivery.arrived);
  return true;
}

// The RawImage a file's rows fill: its layout, palette and alpha as the file means them, so that
// toPicture shows what loadPicture does.
bool rawShape(const TgaMeaning& m, RawImage* raw, std::string* error) {
  // How the filter delivers a row, and the layout that holds it; a refused file has none.
  static constexpr struct {
    TgaMeaningLayout delivered;
    Layout held;
  } kLayouts[] = {
      {TGA_MEANING_LAYOUT_INDEXED8, Layout::Indexed8},
      {TGA_MEANING_LAYOUT_GREY8, Layout::Grey8},
      {TGA_MEANING_LAYOUT_GREY_ALPHA16, Layout::GreyAlpha16},
      {TGA_MEANING_LAYOUT_BGR555, Layout::Bgr555},
      {TGA_MEANING_LAYOUT_BGR24, Layout::Bgr24},
      {TGA_MEANING_LAYOUT_BGRA32, Layout::Bgra32},
  };
  const auto* found = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                   [&](const auto& pair) { return pair.delivered == m.layout; });
  if (found == std::end(kLayouts)) {
    *error = verdictReason(m);
    return false;
  }
  raw->layout = found->held;
  raw->viewPerspective = VIEW_TOP_FIRST;
  raw->width = m.header.width;
  raw->palette.assign(256, PaletteEntry{0, 0, 0, 0});
  for (size_t i = 0; i < 256; ++i)
    raw->palette[i] =
        PaletteEntry{m.palette[i][2], m.palette[i][1], m.palette[i][0], m.palette[i][3]};
  const bool alpha = m.alpha != TGA_MEANING_ALPHA_NONE;
  raw->paletteAlpha = raw->layout == Layout::Indexed8 && (m.header.colorMapEntrySize + 7) / 8 == 4;
  raw->alphaBit = raw->layout == Layout::Bgr555 && alpha;
  raw->alphaUse = !alpha                                       ? AlphaUse::Ignore
                  : m.alpha == TGA_MEANING_ALPHA_PREMULTIPLIED ? AlphaUse::Premultiplied
                                                               : AlphaUse::Straight;
  return true;
}

struct RawRows {
  RawImage* raw = nullptr;
  size_t pixelBytes = 0;
  bool mirrored = false;
};

void keepRawRow(void* context, const uint8_t* row, int32_t at) {
  auto* rows = static_cast<RawRows*>(context);
  RawImage& raw = *rows->raw;
  const size_t bytes = raw.rowBytes();
  if (bytes == 0) return;  // no pixels: the buffers may have no address
  uint8_t* out = raw.pixels.data() + bytes * static_cast<size_t>(at);
  if (!rows->mirrored) {
    memcpy(out, row, bytes);
    return;
  }
  const size_t n = rows->pixelBytes;
  for (size_t x = 0; x < static_cast<size_t>(raw.width); ++x)
    memcpy(out + bytes - (x + 1) * n, row + x * n, n);
}

struct PictureRows {
  const TgaMeaning* meaning = nullptr;
  Picture* picture = nullptr;
};

void convertPictureRow(void* context, const uint8_t* row, int32_t at) {
  auto* rows = static_cast<PictureRows*>(context);
  if (rows->picture->rowBytes() == 0) return;
  tgaMeaningConvertRow(rows->meaning, row, rows->picture->channels, rows->picture->row(at));
}

void dropRow(void* /*context*/, const uint8_t* /*row*/, int32_t /*at*/) {}

// ---- save ----

// The rows are converted one at a time as the filter fetches them, into the buffer handed over
// in prepareRows: a save holds the picture, one row and (at 8 bits) the quantizer's tables.
struct SaveContext {
  const Picture* picture = nullptr;
  BitmapDesc source{};
  Layout layout = Layout::Bgra32;
  std::unique_ptr<Quantizer> quantizer;  // 8 bits per pixel
  BitmapDesc convertedDesc{};
  std::vector<uint8_t> rowBuffer;
  std::vector<uint8_t> colorTable;
  bool topFirst = false;  // the file stores the top row first (TgaExtras::topLeft)
};

int32_t FLT_CALL prepareRows(BitmapDesc* /*bitmap*/,
                             BitmapDesc** convertedBitmap,
                             int32_t bitsPerPixel,
                             uint32_t* /*flags*/,
                             uint8_t** rowBuffer,
                             int32_t /*rowsPerFetch*/,
                             void* userData,
                             void* /*userData2*/,
                             uint8_t** colorTable) {
  auto* save = static_cast<SaveContext*>(userData);
  const Picture& picture = *save->picture;
  save->layout = saveLayout(bitsPerPixel);
  try {
    // Never empty, so even a picture without pixels gets a buffer.
    save->rowBuffer.assign(
        imageBytesOrThrow(static_cast<uint64_t>(picture.width),
                          static_cast<uint64_t>(bytesPerPixel(save->layout)), 1, 4),
        0);
    if (save->layout == Layout::Indexed8) {
      save->quantizer = std::make_unique<Quantizer>(picture);
      const std::vector<PaletteEntry>& palette = save->quantizer->palette();
      save->colorTable.assign(COLOR_TABLE_MIN_BYTES, 0);
      if (!palette.empty())
        memcpy(save->colorTable.data() + COLOR_TABLE_ENTRIES_OFFSET, palette.data(),
               std::min<size_t>(palette.size(), 256) * sizeof(PaletteEntry));
    }
  } catch (const std::bad_alloc&) {
    return HOST_ERROR_NO_MEMORY;
  }
  const bool indexed = save->layout == Layout::Indexed8;
  BitmapDesc& desc = save->convertedDesc;
  desc.width = picture.width;
  desc.height = picture.height;
  desc.bitsPerPixel = bitsPerPixel;
  desc.colorsUsed = indexed ? 256 : 0;
  desc.viewPerspective = VIEW_TOP_FIRST;
  desc.colorOrder = indexed ? 0 : 1;
  *convertedBitmap = &desc;
  *rowBuffer = save->rowBuffer.data();
  *colorTable = indexed ? save->colorTable.data() : nullptr;
  return FLT_SUCCESS;
}

int32_t FLT_CALL fetchRow(BitmapDesc* bitmap,
                          BitmapDesc* /*convertedBitmap*/,
                          uint8_t* rowBuffer,
                          int32_t rowIndex,
                          int32_t /*rowsPerFetch*/,
                          uint32_t /*flags*/,
                          void* userData,
                          void* /*userData2*/,
                          uint8_t* /*colorTable*/) {
  auto* save = static_cast<SaveContext*>(userData);
  const Picture& picture = *save->picture;
  if (rowIndex < 0 || rowIndex >= picture.height) return HOST_ERROR_ROW_INDEX;
  // The index counts rows in the source bitmap's storage order.
  int32_t y =
      bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? picture.height - 1 - rowIndex : rowIndex;
  // The filter writes the rows it fetches bottom row first; a top-left file gets them reversed.
  if (save->topFirst) y = picture.height - 1 - y;
  if (save->quantizer)
    save->quantizer->indexRow(picture, y, rowBuffer);
  else
    convertRow(picture, y, save->layout, rowBuffer);
  return FLT_SUCCESS;
}

int32_t FLT_CALL releaseRows(BitmapDesc* /*bitmap*/,
                             BitmapDesc** convertedBitmap,
                             uint32_t* /*flags*/,
                             uint8_t** rowBuffer,
                             uint8_t** colorTable) {
  // The buffers belong to the SaveContext, which outlives the save; hand-over ends here.
  *convertedBitmap = nullptr;
  *rowBuffer = nullptr;
  *colorTable = nullptr;
  return FLT_SUCCESS;
}

}  // namespace

bool probeTga(const Plugin& plugin, const std::string& path, TgaInfo* info, std::string* error) {
  std::error_code failure;
  if (std::filesystem::is_directory(utf8Path(path), failure)) {
    *error = "is a folder";
    return false;
  }
  errno = 0;
  ProbeFile file(hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ));
  if (file.get() == HOST_INVALID_FILE) {
    const int cause = errno;
    *error = "cannot open: " + std::string(cause ? strerror(cause) : "the host refused it");
    return false;
  }
  *info = TgaInfo{};
  FltInfoRequest request{};
  request.fileHandle = file.get();
  request.info = &info->record;
  info->result = plugin.info(&request);
  info->probed = true;
  // A probe the filter refused is what the caller hears, whatever fails after it; the facts are
  // still read for it when they can be.
  const bool refused = info->result != FLT_SUCCESS;
  std::string refusal;
  if (refused) {
    refusal = "probe failed: " + describeResult(info->result);
    if (info->result == FLT_FAILURE)
      refusal += ": shorter than a TGA header, or a pixel depth other than 8, 15, 16, 24 or 32";
  }
  // The probe gives no image ID, colour map, descriptor or extent: the meaning library reads them
  // through the same handle. A handle that cannot seek back (a pipe) would give whatever follows,
  // so the seek is checked first.
  errno = 0;
  if (hostFileSeek(file.get(), 0, 0, HOST_SEEK_SET) != 0) {
    const int cause = errno;
    *error = refused ? refusal
                     : "cannot seek back to the header: " +
                           std::string(cause ? strerror(cause) : "the host refused the seek");
    return false;
  }
  HandleSource handle;
  handle.handle = file.get();
  TgaMeaningSource source{&handle, readThroughHandle, 0};
  const auto bytes = std::filesystem::file_size(utf8Path(path), failure);
  if (failure) {
    *error = refused ? refusal : "cannot tell the length of the file: " + failure.message();
    return false;
  }
  source.size = static_cast<uint64_t>(bytes);
  TgaMeaning meaning;
  if (tgaMeaningRead(&source, &meaning) != TGA_MEANING_OK) {
    *error = refused ? refusal
                     : "cannot read the file again: " +
                           std::string(handle.cause ? strerror(handle.cause)
                                                    : "the host refused the read");
    return false;
  }
  factsOf(meaning, &source, &info->facts);
  info->factsRead = true;
  if (refused) {
    *error = refusal;
    return false;
  }
  return true;
}

bool loadTga(const Plugin& plugin,
             const std::string& path,
             const LoadOptions& options,
             TgaInfo* info,
             RawImage* raw,
             std::string* error) {
  RawRows rows;
  rows.raw = raw;
  auto begin = [&](const Band& band, std::string* why) {
    const TgaMeaning& m = info->meaning();
    *raw = RawImage{};
    if (!rawShape(m, raw, why)) return false;
    raw->height = band.count;
    rows.pixelBytes = static_cast<size_t>(bytesPerPixel(raw->layout));
    rows.mirrored = (m.header.descriptor & 0x10) != 0;
    raw->pixels.assign(imageBytesOrThrow(static_cast<uint64_t>(raw->width), rows.pixelBytes,
                                         static_cast<uint64_t>(band.count)),
                       0);
    return true;
  };
  return loadInto(plugin, path, options, info, RowSink{&rows, keepRawRow}, begin, nullptr, error);
}

bool checkTga(const Plugin& plugin,
              const std::string& path,
              const LoadOptions& options,
              TgaInfo* info,
              std::string* error) {
  auto begin = [](const Band&, std::string*) { return true; };
  return loadInto(plugin, path, options, info, RowSink{nullptr, dropRow}, begin, nullptr, error);
}

bool loadPicture(const Plugin& plugin,
                 const std::string& path,
                 const LoadOptions& options,
                 Picture* picture,
                 std::string* error,
                 TgaInfo* info) {
  TgaInfo probed;
  TgaInfo* facts = info ? info : &probed;
  Picture converted;
  PictureRows rows;
  rows.picture = &converted;
  auto begin = [&](const Band& band, std::string*) {
    rows.meaning = &facts->meaning();
    const int32_t channels = options.channels >= 1 && options.channels <= 4
                                 ? options.channels
                                 : facts->meaning().channels;
    // Every row is written below, whether the file delivers it or not.
    converted.width = static_cast<int32_t>(facts->record.width);
    converted.height = band.count;
    converted.channels = channels;
    sizeRowsBuffer(&converted.pixels, imageBytesOrThrow(static_cast<uint64_t>(converted.width),
                                                        static_cast<uint64_t>(channels),
                                                        static_cast<uint64_t>(band.count)));
    return true;
  };
  std::vector<uint8_t> arrived;
  if (!loadInto(plugin, path, options, facts, RowSink{&rows, convertPictureRow}, begin, &arrived,
                error))
    return false;
  // Rows a load that ended early never delivered show what zero bytes mean in the layout.
  const std::vector<uint8_t> zeros(facts->meaning().rowBytes, 0);
  for (int32_t y = 0; y < converted.height; ++y)
    if (!arrived[static_cast<size_t>(y)]) convertPictureRow(&rows, zeros.data(), y);
  *picture = std::move(converted);
  return true;
}

namespace {

struct VisitedRows {
  const TgaMeaning* meaning = nullptr;
  int32_t channels = 0;
  std::vector<uint8_t> row;
  const std::function<void(int32_t, const uint8_t*)>* visit = nullptr;
};

void visitRow(void* context, const uint8_t* row, int32_t at) {
  auto* rows = static_cast<VisitedRows*>(context);
  tgaMeaningConvertRow(rows->meaning, row, rows->channels, rows->row.data());
  (*rows->visit)(at, rows->row.data());
}

}  // namespace

bool visitPictureRows(const Plugin& plugin,
                      const std::string& path,
                      const LoadOptions& options,
                      const std::function<void(int32_t y, const uint8_t* row)>& visit,
                      std::string* error,
                      TgaInfo* info) {
  TgaInfo probed;
  TgaInfo* facts = info ? info : &probed;
  LoadOptions whole = options;
  whole.allowTruncated = false;
  VisitedRows rows;
  rows.visit = &visit;
  auto begin = [&](const Band&, std::string*) {
    rows.meaning = &facts->meaning();
    rows.channels = options.channels >= 1 && options.channels <= 4 ? options.channels
                                                                   : facts->meaning().channels;
    rows.row.assign(static_cast<size_t>(facts->record.width) * static_cast<size_t>(rows.channels),
                    0);
    return true;
  };
  return loadInto(plugin, path, whole, facts, RowSink{&rows, visitRow}, begin, nullptr, error);
}

namespace {

// The file the filter wrote into `scratch`, finished (finishTgaInto) as it is written to the
// output's file, in one pass. The output is opened as ReplacingFile opens such streams, so that a
// FIFO's reader gone fails the copy instead of hanging it.
bool finishThrough(const ScratchFile& scratch,
                   const ReplacingFile& out,
                   const Picture& picture,
                   int32_t depth,
                   const TgaExtras& extras,
                   std::string* error) {
  FILE* to = out.openStream();
  if (to == nullptr) {
    *error =
        out.failure("save failed: cannot write " + out.temporaryPath() + ": " + strerror(errno));
    return false;
  }
  std::string why;
  bool good = finishTgaInto(scratch.fd(), fileno(to), picture, depth, extras, &why);
  const int saved = errno;
  if (fclose(to) != 0 && good) {
    good = false;
    why = "cannot complete the file: " + std::string(strerror(errno));
  } else {
    errno = saved;
  }
  if (!good) *error = out.failure(why);
  return good;
}

}  // namespace

// The bytes of pixel data in the file fltSave wrote at `path`: all that follows its header and
// colour map (nothing else is there before it is finished). -1 when it cannot be read.
int64_t savedPixelBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t header[18];
  struct stat status {};
  const bool read = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                    fstat(fd, &status) == 0;
  close(fd);
  if (!read) return -1;
  const uint64_t mapBytes =
      header[1] == 0
          ? 0
          : uint64_t{static_cast<uint16_t>(header[5] | header[6] << 8)} * ((header[7] + 7u) / 8u);
  const uint64_t before = sizeof header + header[0] + mapBytes;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  return size > before ? static_cast<int64_t>(size - before) : 0;
}

namespace {

// The header holds each dimension in 16 bits.
bool fitsTga(const Picture& picture, std::string* error) {
  if (picture.width <= 65535 && picture.height <= 65535) return true;
  *error = "the picture is " + std::to_string(picture.width) + " x " +
           std::to_string(picture.height) +
           " pixels, larger than a TGA file holds (at most 65535 x 65535)";
  return false;
}

// One fltSave of a picture into the file `target` names, as often as asked (a run-length save
// made again uncompressed goes into the same file).
class FilterSave {
 public:
  FilterSave(const Plugin& plugin,
             const Picture& picture,
             const std::string& target,
             int32_t depth,
             bool topFirst)
      : plugin_(plugin), target_(target) {
    save_.picture = &picture;
    save_.topFirst = topFirst;
    save_.source.width = picture.width;
    save_.source.height = picture.height;
    save_.source.bitsPerPixel = picture.channels * 8;
    save_.source.viewPerspective = VIEW_TOP_FIRST;
    save_.source.colorOrder = 1;
    request_.fileName = target_.c_str();
    request_.bitmap = &save_.source;
    request_.bitsPerPixel = depth;
    request_.userData = &save_;
    request_.prepareCallback = prepareRows;
    request_.fetchRowCallback = fetchRow;
    request_.releaseCallback = releaseRows;
  }
  FilterSave(const FilterSave&) = delete;
  FilterSave& operator=(const FilterSave&) = delete;

  // Saves, run-length or not; false with *error (as `out` words a failed write) when it fails.
  bool run(bool runLength, const ReplacingFile& out, std::string* error) {
    request_.format = runLength ? FORMAT_TGA_RLE : FORMAT_TGA;
    // The kernel gathers writes: a full disk may show only when the filter closes the file,
    // which the filter cannot report, so the kernel counts such closes.
    const uint32_t closeErrors = kernelCloseWriteErrors();
    const uint32_t allocRefusals = kernelAllocRefusals();
    const int32_t result = plugin_.save(&request_);
    if (result != FLT_SUCCESS) {
      *error = out.failure("save failed: " + operationFailure(result, allocRefusals));
      return false;  // the temporary file goes with `out`
    }
    if (kernelCloseWriteErrors() != closeErrors) {
      *error = "save failed: the file could not be written in full (the disk may be full)";
      return false;
    }
    return true;
  }
  const std::string& target() const { return target_; }

 private:
  const Plugin& plugin_;
  const std::string target_;
  SaveContext save_;
  FltSaveRequest request_{};
};

// After a run-length save: says in *choice what was kept, and where the run-length pixel data
// came out larger than uncompressed data, makes the save again uncompressed (noise packs into
// packets of one pixel each), in the same file, so that the target is replaced once.
bool keepSmaller(FilterSave* save,
                 const Picture& picture,
                 int32_t depth,
                 bool runLength,
                 const ReplacingFile& out,
                 RunLengthChoice* choice,
                 std::string* error) {
  choice->kept = runLength;
  choice->rawBytes = static_cast<uint64_t>(picture.width) * static_cast<uint64_t>(picture.height) *
                     static_cast<uint64_t>(depth / 8);
  const int64_t runBytes = runLength ? savedPixelBytes(save->target()) : 0;
  if (runBytes <= 0 || static_cast<uint64_t>(runBytes) <= choice->rawBytes) return true;
  choice->kept = false;
  choice->runBytes = static_cast<uint64_t>(runBytes);
  // The filter's open does not truncate: the longer file's end would stay behind.
  if (truncate(save->target().c_str(), 0) != 0) {
    *error = out.failure("cannot rewrite the file uncompressed: " + std::string(strerror(errno)));
    return false;
  }
  return save->run(false, out, error);
}

}  // namespace

bool saveTga(const Plugin& plugin,
             const Picture& picture,
             const OutputTarget& path,
             int32_t depth,
             bool runLength,
             std::string* error,
             const TgaExtras* extras,
             RunLengthChoice* choice) {
  // Said before the output is opened, so that the target stays as it was.
  if (!fitsTga(picture, error)) return false;
  ReplacingFile out(path);
  if (!out.ok()) {
    *error = out.error();
    return false;
  }
  // A node written straight through (a FIFO, a pipe) cannot be rewritten once written, and an
  // image ID goes before the pixel data: the filter writes into a scratch file then, which is
  // finished as it is copied to the output.
  const bool finish = extras && needsFinishing(picture, depth, *extras);
  ScratchFile scratch;
  const bool throughScratch = finish && (!extras->imageId.empty() || out.writesThrough());
  if (throughScratch) {
    const std::string tmp = temporaryFolder();
    if (!scratch.create(tmp, tmp + "/tgahost-output", false, error)) return false;
  }
  FilterSave save(plugin, picture, throughScratch ? scratch.path() : out.temporaryPath(), depth,
                  extras && extras->topLeft);
  if (!save.run(runLength, out, error)) return false;
  if (choice && !keepSmaller(&save, picture, depth, runLength, out, choice, error)) return false;
  if (throughScratch ? !finishThrough(scratch, out, picture, depth, *extras, error)
                     : finish && !finishTga(save.target(), picture, depth, *extras, error))
    return false;
  if (!out.commit()) {
    *error = out.error();
    return false;
  }
  return true;
}

}  // namespace tgahost
