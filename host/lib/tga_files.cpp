#include "tga_files.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/host_services.h"
#include "quantize.h"
#include "safe_file.h"
#include "tga_facts.h"
#include "tga_meaning.h"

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

namespace {

// What a failed load or save says: a block the kernel refused on this thread during the call
// means the filter ran out of memory, whatever code it chose to return for that.
std::string operationFailure(int32_t result, uint32_t allocRefusalsBefore) {
  if (result != HOST_ERROR_NO_MEMORY && kernelAllocRefusals() != allocRefusalsBefore)
    return "out of memory: the plug-in could not get a buffer (" + describeResult(result) + ")";
  return describeResult(result);
}

}  // namespace

uint64_t TgaInfo::colorMapBytes() const {
  // A colour-mapped image that declares entries carries its map even when the header's map type
  // says none.
  const bool indexed = imageType == 1 || imageType == 9;
  if (colorMapType != 1 && !(indexed && colorMapType == 0 && colorMapLength > 0)) return 0;
  return uint64_t{colorMapLength} * ((colorMapEntrySize + 7u) / 8u);
}

std::string truncationPlace(const TgaInfo& info) {
  return "pixel data ends after row " + std::to_string(info.truncatedAfterRow) + " of " +
         std::to_string(info.record.height);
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

// ---- load ----

// The palette the filter stored for the bitmap, 256 entries with the unused ones zero.
void takeFilterPalette(const BitmapDesc* bitmap, std::vector<PaletteEntry>* palette) {
  PaletteEntry entries[256] = {};
  const int32_t stored = kernelBitmapPalette(bitmap, entries, 256);
  palette->assign(256, PaletteEntry{0, 0, 0, 0});
  for (int32_t i = 0; i < stored && i < 256; ++i)
    (*palette)[static_cast<size_t>(i)] = entries[i];
}

// Each row is put in its place in the picture the file describes as it arrives: kept as the
// file stores its pixels (a RawImage), converted into a Picture, or only counted (a check).
// A load therefore holds the result and one row, never the rows and the picture together.
struct LoadContext {
  int32_t height = 0;     // of the whole picture
  int32_t bandFirst = 0;  // the rows kept, in the filter's row order
  int32_t bandCount = 0;
  uint8_t descriptor = 0;  // the file's origin
  size_t pixelBytes = 0;   // of the file's layout
  size_t rowBytes = 0;
  int32_t width = 0;
  std::vector<uint8_t>* pixels = nullptr;  // kept rows: bandCount rows, top first
  Picture* picture = nullptr;              // converted rows: bandCount rows, top first
  RawImage* shape = nullptr;               // converted rows: the layout and what it means
  bool paletteTaken = false;               // shape's palette is final
  int32_t shownChannels = 0;               // what the file means, before any change of channels
  std::vector<uint8_t> row;                // a row in the picture's order, before conversion
  std::vector<uint8_t> shownRow;           // a row of shownChannels, when the picture has others
  std::vector<uint8_t> converted;          // per picture row: 1 once it has arrived
  int32_t rowsKept = 0;
  // The place in the delivered sequence of the first row that arrived after a read had found the
  // end of the file: that row and the ones after it were completed by the filter, not read.
  int32_t firstRowAfterEnd = -1;
};

// Row `at` of the picture from a row of the file's layout in the picture's order.
void convertInto(LoadContext* load, const uint8_t* row, int32_t at) {
  Picture& picture = *load->picture;
  if (picture.channels == load->shownChannels) {
    convertRawRow(*load->shape, picture.channels, row, picture.row(at));
    return;
  }
  convertRawRow(*load->shape, load->shownChannels, row, load->shownRow.data());
  pixelsWithChannels(load->shownRow.data(), load->shownChannels, static_cast<size_t>(picture.width),
                     picture.channels, picture.row(at));
}

int32_t FLT_CALL receiveRow(void* userData,
                            BitmapDesc* bitmap,
                            uint8_t* row,
                            int32_t rowFlags,
                            int32_t rowsDelivered,
                            int32_t /*rowCount*/,
                            void* /*callbackParam*/) {
  auto* load = static_cast<LoadContext*>(userData);
  // An uncompressed file delivers the band asked for; a run-length file delivers every row.
  const bool band = (rowFlags & ROW_UNCOMPRESSED) != 0;
  const int32_t first = band ? load->bandFirst : 0;
  const int32_t count = band ? load->bandCount : load->height;
  if (rowsDelivered < 0 || rowsDelivered >= count) return HOST_ERROR_EXTRA_ROW;
  if (load->firstRowAfterEnd < 0 && kernelEndOfFileReads() != 0)
    load->firstRowAfterEnd = rowsDelivered;
  // Rows arrive in file order; a bottom-first file starts with the lowest row of the range.
  const int32_t y = bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? first + count - 1 - rowsDelivered
                                                                 : first + rowsDelivered;
  if (y < load->bandFirst || y >= load->bandFirst + load->bandCount) return FLT_SUCCESS;
  ++load->rowsKept;
  // A row of zero width has no bytes to place (and the result's storage may have no address).
  if (load->rowBytes == 0) return FLT_SUCCESS;
  const int32_t at = orientedRow(load->descriptor, load->bandCount, y - load->bandFirst);
  if (load->pixels) {
    placeRow(load->descriptor, row, load->width, load->pixelBytes,
             load->pixels->data() + static_cast<size_t>(at) * load->rowBytes);
  } else if (load->picture) {
    // The filter stores its palette before the first row.
    if (!load->paletteTaken && load->shape->layout == Layout::Indexed8) {
      takeFilterPalette(bitmap, &load->shape->palette);
      load->paletteTaken = true;
    }
    placeRow(load->descriptor, row, load->width, load->pixelBytes, load->row.data());
    convertInto(load, load->row.data(), at);
    load->converted[static_cast<size_t>(at)] = 1;
  }
  return FLT_SUCCESS;
}

std::string declaredSize(const TgaInfo& info) {
  return "declares " + std::to_string(info.record.width) + " x " +
         std::to_string(info.record.height) + " (" +
         describePixelCount(uint64_t{info.record.width} * info.record.height) + ")";
}

// What the filter will refuse in the colour map although the probe accepted the file: it reads
// a colour map that the pixels index only up to 256 entries and 1024 bytes, in one piece.
bool colorMapReadable(const TgaInfo& info, std::string* error) {
  const bool indexed = info.imageType == 1 || info.imageType == 9;
  const bool present = info.colorMapType == 1 || (indexed && info.colorMapLength > 0);
  if (!present || info.colorMapLength == 0 || info.pixelDepth > 8) return true;
  const uint64_t bytes = info.colorMapBytes();
  if (info.colorMapLength > 256) {
    *error =
        "colour map of " + std::to_string(info.colorMapLength) + " entries; at most 256 are read";
    return false;
  }
  if (bytes > 1024) {
    *error = "colour map of " + std::to_string(info.colorMapLength) + " entries of " +
             std::to_string(info.colorMapEntrySize) + " bits (" + std::to_string(bytes) +
             " bytes); at most 1024 bytes are read";
    return false;
  }
  const uint64_t start = 18u + info.idLength;
  if (info.fileBytesKnown && info.fileBytes < start + bytes) {
    *error = "colour map of " + std::to_string(bytes) + " bytes is cut short: the file holds " +
             std::to_string(info.fileBytes > start ? info.fileBytes - start : 0) +
             " bytes after the header and image ID";
    return false;
  }
  return true;
}

// The first file row an uncompressed load of a band reads: a bottom-first file stores the band's
// lowest row first.
int32_t firstFileRow(const TgaInfo& info, int32_t first, int32_t count) {
  const int32_t height = static_cast<int32_t>(info.record.height);
  return info.record.viewPerspective == VIEW_BOTTOM_FIRST ? height - count - first : first;
}

// Whether the file is long enough for the pixel data it declares: every byte of the band's rows
// when uncompressed; at least one packet of (1 + bytes per pixel) bytes for every 128 pixels when
// run-length, since no packet covers more. Refusing here costs nothing, where loading would first
// obtain the whole picture.
bool longEnough(const TgaInfo& info, int32_t first, int32_t count, std::string* error) {
  if (!info.fileBytesKnown) return true;
  const uint64_t start = 18u + info.idLength + info.colorMapBytes();
  const uint64_t held = info.fileBytes > start ? info.fileBytes - start : 0;
  const uint64_t bytesPerPixel = (info.pixelDepth + 7u) / 8u;
  uint64_t needed = 0;
  if (info.runLength()) {
    const uint64_t pixels = uint64_t{info.record.width} * info.record.height;
    needed = (pixels + 127) / 128 * (1 + bytesPerPixel);
  } else {
    const auto rows = static_cast<uint64_t>(int64_t{firstFileRow(info, first, count)} + count);
    needed = rows * info.record.width * bytesPerPixel;
  }
  if (held >= needed) return true;
  *error = declaredSize(info) + " but holds " + std::to_string(held) + " byte" +
           (held == 1 ? "" : "s") + " of pixel data (" + (info.runLength() ? "at least " : "") +
           std::to_string(needed) + " needed)";
  return false;
}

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
        static_cast<size_t>(picture.width) * static_cast<size_t>(bytesPerPixel(save->layout)) + 4,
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
  const int32_t y =
      bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? picture.height - 1 - rowIndex : rowIndex;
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
  if (std::filesystem::is_directory(path, failure)) {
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
  if (info->result != FLT_SUCCESS) {
    *error = "probe failed: " + describeResult(info->result);
    if (info->result == FLT_FAILURE)
      *error += ": shorter than a TGA header, or a pixel depth other than 8, 15, 16, 24 or 32";
    return false;
  }
  // The probe gives no image ID length, colour map or descriptor: read the header again. A
  // handle that cannot seek back (a pipe) would give whatever follows, so both steps are checked.
  uint8_t header[18] = {};
  errno = 0;
  if (hostFileSeek(file.get(), 0, 0, HOST_SEEK_SET) != 0) {
    const int cause = errno;
    *error = "cannot seek back to the header: " +
             std::string(cause ? strerror(cause) : "the host refused the seek");
    return false;
  }
  errno = 0;
  const int32_t got = hostFileRead(file.get(), header, 18);
  if (got != 18) {
    const int cause = errno;
    *error = got < 0 ? "cannot read the header again: " +
                           std::string(cause ? strerror(cause) : "the host refused the read")
                     : "the header read again gave " + std::to_string(got) + " of 18 bytes";
    return false;
  }
  info->idLength = header[0];
  info->colorMapType = header[1];
  info->imageType = header[2];
  info->colorMapLength = static_cast<uint16_t>(header[5] | (header[6] << 8));
  info->colorMapEntrySize = header[7];
  info->pixelDepth = header[16];
  info->imageDescriptor = header[17];
  if (std::filesystem::is_regular_file(path, failure)) {
    const auto bytes = std::filesystem::file_size(path, failure);
    info->fileBytesKnown = !failure;
    info->fileBytes = failure ? 0 : static_cast<uint64_t>(bytes);
  }
  return true;
}

bool rowLayout(const TgaInfo& info, RawImage* shape, std::string* error) {
  const int depth = info.pixelDepth;
  shape->alphaBit = false;
  shape->paletteAlpha = false;
  switch (info.imageType) {
    case 1:
    case 9:
      shape->layout = Layout::Indexed8;
      // The filter keeps the fourth byte of 4-byte colour-map entries: their alpha.
      shape->paletteAlpha = (info.colorMapEntrySize + 7) / 8 == 4;
      return true;
    case 3:
    case 11:
      if (depth == 8) {
        shape->layout = Layout::Grey8;
        return true;
      }
      if (depth == 15 || depth == 16) {
        shape->layout = Layout::GreyAlpha16;
        return true;
      }
      break;
    case 2:
    case 10:
      switch (depth) {
        case 8:  // the filter gives these an identity grey ramp
          shape->layout = Layout::Grey8;
          return true;
        case 15:
        case 16:
          shape->layout = Layout::Bgr555;
          // Bit 15 is alpha only in a 16-bit file that declares an attribute bit.
          shape->alphaBit = depth == 16 && (info.imageDescriptor & 0x0F) != 0;
          return true;
        case 24:
          shape->layout = Layout::Bgr24;
          return true;
        case 32:
          shape->layout = Layout::Bgra32;
          return true;
        default:
          break;
      }
      break;
    default:
      break;
  }
  *error = "image type " + std::to_string(info.imageType) + " at " + std::to_string(depth) +
           " bits per pixel is not a layout this tool converts";
  return false;
}

namespace {

// loadTga, loadPicture and checkTga: the rows go into *raw, else into *picture, else nowhere.
bool loadRows(const Plugin& plugin,
              const std::string& path,
              const LoadOptions& options,
              TgaInfo* info,
              RawImage* raw,
              Picture* picture,
              std::string* error) {
  if (!probeTga(plugin, path, info, error)) return false;
  RawImage shape;
  if (!rowLayout(*info, &shape, error)) return false;
  const int32_t width = static_cast<int32_t>(info->record.width);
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
  // The rows asked of the filter, which takes a top-right origin as bottom row first.
  const int32_t filterFirst = filterFirstRow(info->imageDescriptor, height, first, count);
  // A file that cannot hold what it declares is named as such before the limit is looked at.
  if (!colorMapReadable(*info, error)) return false;
  if (!options.allowTruncated && !longEnough(*info, filterFirst, count, error)) {
    info->tooShort = true;
    return false;
  }
  if (uint64_t{info->record.width} * info->record.height > options.maxPixels) {
    *error =
        declaredSize(*info) + ", more than the limit of " + describePixelCount(options.maxPixels);
    return false;
  }

  shape.width = width;
  shape.height = count;
  shape.viewPerspective = VIEW_TOP_FIRST;
  LoadContext load;
  load.height = height;
  load.bandFirst = filterFirst;
  load.bandCount = count;
  load.descriptor = info->imageDescriptor;
  load.pixelBytes = static_cast<size_t>(bytesPerPixel(shape.layout));
  load.width = width;
  // What the file means is learned before the rows, so that each can be shown as it arrives.
  bool paletteFromFile = false;
  std::string passError;
  if ((raw || picture) &&
      !readFileMeaning(plugin, path, *info, picture != nullptr || count != height,
                       options.readBufferSize, &shape, &paletteFromFile, &passError, error))
    return false;
  Picture converted;
  try {
    if (raw) {
      *raw = shape;
      load.rowBytes = raw->rowBytes();
      load.pixels = &raw->pixels;
      raw->pixels.assign(raw->rowBytes() * static_cast<size_t>(count), 0);
      if (!paletteFromFile) raw->palette.assign(256, PaletteEntry{0, 0, 0, 0});
    } else if (picture) {
      load.rowBytes = shape.rowBytes();
      load.shape = &shape;
      load.paletteTaken = paletteFromFile;
      if (!paletteFromFile) shape.palette.assign(256, PaletteEntry{0, 0, 0, 0});
      load.shownChannels = pictureChannels(shape);
      const int32_t channels =
          options.channels >= 1 && options.channels <= 4 ? options.channels : load.shownChannels;
      converted = Picture(width, count, channels);
      load.picture = &converted;
      load.row.assign(load.rowBytes, 0);
      if (channels != load.shownChannels)
        load.shownRow.assign(static_cast<size_t>(width) * static_cast<size_t>(load.shownChannels),
                             0);
      load.converted.assign(static_cast<size_t>(count), 0);
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }

  BitmapDesc bitmap{};
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bitsPerPixel = info->record.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = receiveRow;
  request.userData = &load;
  request.readBufferSize = options.readBufferSize;
  request.firstRow = filterFirst;
  request.rowCount = count;
  kernelResetEndOfFileReads();
  const uint32_t allocRefusals = kernelAllocRefusals();
  const int32_t result = plugin.load(&request);
  const bool dataEnded = kernelEndOfFileReads() != 0;

  // The palette store keeps what the filter set for this bitmap until the host drops it.
  if (raw && !paletteFromFile) takeFilterPalette(&bitmap, &raw->palette);
  if (picture && !load.paletteTaken) takeFilterPalette(&bitmap, &shape.palette);
  kernelForgetBitmapPalette(&bitmap);

  // The filter completes run-length rows whose data ends early and succeeds; an uncompressed
  // load stops at the short row. Either way a read found the end of the file.
  if (dataEnded && (result == FLT_SUCCESS || result == FLT_ERROR_FILE_READ)) {
    if (info->runLength()) {
      info->truncatedAfterRow = load.firstRowAfterEnd >= 0 ? load.firstRowAfterEnd : height;
    } else {
      info->truncatedAfterRow = firstFileRow(*info, filterFirst, count) + load.rowsKept;
    }
    if (!options.allowTruncated) {
      *error = truncationMessage(*info);
      return false;
    }
  } else {
    if (result != FLT_SUCCESS) {
      *error = "load failed: " + operationFailure(result, allocRefusals);
      return false;
    }
    if (load.rowsKept != count) {
      *error = "the plug-in delivered " + std::to_string(load.rowsKept) + " of " +
               std::to_string(count) + " rows";
      return false;
    }
  }
  if (!passError.empty()) {
    *error = passError;
    return false;
  }
  if (picture) {
    // Rows a load that ended early never delivered show what zero bytes mean in the layout.
    std::fill(load.row.begin(), load.row.end(), uint8_t{0});
    for (int32_t y = 0; y < count && load.rowBytes != 0; ++y)
      if (!load.converted[static_cast<size_t>(y)]) convertInto(&load, load.row.data(), y);
    *picture = std::move(converted);
  }
  return true;
}

}  // namespace

bool loadTga(const Plugin& plugin,
             const std::string& path,
             const LoadOptions& options,
             TgaInfo* info,
             RawImage* raw,
             std::string* error) {
  return loadRows(plugin, path, options, info, raw, nullptr, error);
}

bool checkTga(const Plugin& plugin,
              const std::string& path,
              const LoadOptions& options,
              TgaInfo* info,
              std::string* error) {
  return loadRows(plugin, path, options, info, nullptr, nullptr, error);
}

bool loadPicture(const Plugin& plugin,
                 const std::string& path,
                 const LoadOptions& options,
                 Picture* picture,
                 std::string* error,
                 TgaInfo* info) {
  TgaInfo probed;
  return loadRows(plugin, path, options, info ? info : &probed, nullptr, picture, error);
}

bool saveTga(const Plugin& plugin,
             const Picture& picture,
             const std::string& path,
             int32_t depth,
             bool runLength,
             std::string* error) {
  // The header holds each dimension in 16 bits. Said before the output is opened, so that the
  // target stays as it was.
  if (picture.width > 65535 || picture.height > 65535) {
    *error = "the picture is " + std::to_string(picture.width) + " x " +
             std::to_string(picture.height) +
             " pixels, larger than a TGA file holds (at most 65535 x 65535)";
    return false;
  }
  ReplacingFile out(path);
  if (!out.ok()) {
    *error = out.error();
    return false;
  }
  SaveContext save;
  save.picture = &picture;
  save.source.width = picture.width;
  save.source.height = picture.height;
  save.source.bitsPerPixel = picture.channels * 8;
  save.source.viewPerspective = VIEW_TOP_FIRST;
  save.source.colorOrder = 1;

  FltSaveRequest request{};
  const std::string target = out.temporaryPath();
  request.fileName = target.c_str();
  request.bitmap = &save.source;
  request.bitsPerPixel = depth;
  request.format = runLength ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = &save;
  request.prepareCallback = prepareRows;
  request.fetchRowCallback = fetchRow;
  request.releaseCallback = releaseRows;
  // The kernel gathers writes: a full disk may show only when the filter closes the file,
  // which the filter cannot report, so the kernel counts such closes.
  const uint32_t closeErrors = kernelCloseWriteErrors();
  const uint32_t allocRefusals = kernelAllocRefusals();
  const int32_t result = plugin.save(&request);
  if (result != FLT_SUCCESS) {
    *error = out.failure("save failed: " + operationFailure(result, allocRefusals));
    return false;  // the temporary file goes with `out`
  }
  if (kernelCloseWriteErrors() != closeErrors) {
    *error = "save failed: the file could not be written in full (the disk may be full)";
    return false;
  }
  if (!out.commit()) {
    *error = out.error();
    return false;
  }
  return true;
}

}  // namespace tgahost
