#include "tga_files.h"

#include <errno.h>
#include <string.h>

#include <filesystem>
#include <new>

#include "host/kernel/kernel_control.h"
#include "host_interface/flt_codes.h"
#include "host_interface/host_services.h"
#include "safe_file.h"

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

std::string TgaInfo::compression() const {
  std::string out;
  for (char16_t c : record.compression) {
    if (c == 0) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

namespace {

// Closes a host file handle on every exit.
class HostFile {
 public:
  explicit HostFile(HostFileHandle handle) : handle_(handle) {}
  ~HostFile() {
    if (handle_ != HOST_INVALID_FILE) hostFileClose(handle_);
  }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  HostFileHandle get() const { return handle_; }

 private:
  HostFileHandle handle_;
};

// ---- load ----

struct LoadContext {
  int32_t height = 0;     // of the whole picture
  int32_t bandFirst = 0;  // the rows kept
  int32_t bandCount = 0;
  size_t rowBytes = 0;
  std::vector<uint8_t>* pixels = nullptr;  // bandCount rows, top first
  int32_t rowsKept = 0;
};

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
  // Rows arrive in file order; a bottom-first file starts with the lowest row of the range.
  const int32_t y = bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? first + count - 1 - rowsDelivered
                                                                 : first + rowsDelivered;
  if (y >= load->bandFirst && y < load->bandFirst + load->bandCount) {
    memcpy(load->pixels->data() + static_cast<size_t>(y - load->bandFirst) * load->rowBytes, row,
           load->rowBytes);
    ++load->rowsKept;
  }
  return FLT_SUCCESS;
}

// ---- save ----

struct SaveContext {
  const Picture* picture = nullptr;
  BitmapDesc source{};
  RawImage converted;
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
  try {
    save->converted = fromPicture(*save->picture, bitsPerPixel);
    // Never empty, so even a picture without pixels gets a buffer.
    save->rowBuffer.assign(save->converted.rowBytes() + 4, 0);
    if (bitsPerPixel == 8) {
      save->colorTable.assign(COLOR_TABLE_MIN_BYTES, 0);
      memcpy(save->colorTable.data() + COLOR_TABLE_ENTRIES_OFFSET, save->converted.palette.data(),
             256 * sizeof(PaletteEntry));
    }
  } catch (const std::bad_alloc&) {
    return HOST_ERROR_NO_MEMORY;
  }
  BitmapDesc& desc = save->convertedDesc;
  desc.width = save->converted.width;
  desc.height = save->converted.height;
  desc.bitsPerPixel = bitsPerPixel;
  desc.colorsUsed = bitsPerPixel == 8 ? 256 : 0;
  desc.viewPerspective = save->converted.viewPerspective;
  desc.colorOrder = bitsPerPixel == 8 ? 0 : 1;
  *convertedBitmap = &desc;
  *rowBuffer = save->rowBuffer.data();
  *colorTable = bitsPerPixel == 8 ? save->colorTable.data() : nullptr;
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
  const RawImage& raw = save->converted;
  if (rowIndex < 0 || rowIndex >= raw.height) return HOST_ERROR_ROW_INDEX;
  // The index counts rows in the source bitmap's storage order.
  const int32_t y =
      bitmap->viewPerspective == VIEW_BOTTOM_FIRST ? raw.height - 1 - rowIndex : rowIndex;
  memcpy(rowBuffer, raw.row(y), raw.rowBytes());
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
  HostFile file(hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ));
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
  uint8_t header[18] = {};
  hostFileSeek(file.get(), 0, 0, HOST_SEEK_SET);
  if (hostFileRead(file.get(), header, 18) != 18) {
    *error = "cannot read the header again";
    return false;
  }
  info->colorMapType = header[1];
  info->imageType = header[2];
  info->colorMapEntrySize = header[7];
  info->pixelDepth = header[16];
  info->imageDescriptor = header[17];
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

bool loadTga(const Plugin& plugin,
             const std::string& path,
             const LoadOptions& options,
             TgaInfo* info,
             RawImage* raw,
             std::string* error) {
  if (!probeTga(plugin, path, info, error)) return false;
  RawImage shape;
  if (!rowLayout(*info, &shape, error)) return false;
  const int32_t width = static_cast<int32_t>(info->record.width);
  const int32_t height = static_cast<int32_t>(info->record.height);
  if (uint64_t{info->record.width} * info->record.height * 4 > kMaxPictureBytes) {
    *error = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels is larger than this tool handles";
    return false;
  }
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

  *raw = shape;
  raw->width = width;
  raw->height = count;
  raw->viewPerspective = VIEW_TOP_FIRST;
  LoadContext load;
  load.height = height;
  load.bandFirst = first;
  load.bandCount = count;
  load.rowBytes = raw->rowBytes();
  load.pixels = &raw->pixels;
  try {
    raw->pixels.assign(raw->rowBytes() * static_cast<size_t>(count), 0);
    raw->palette.assign(256, PaletteEntry{0, 0, 0, 0});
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
  request.firstRow = first;
  request.rowCount = count;
  const int32_t result = plugin.load(&request);

  // The palette store keeps what the filter set for this bitmap until the host drops it.
  PaletteEntry entries[256] = {};
  const int32_t stored = kernelBitmapPalette(&bitmap, entries, 256);
  kernelForgetBitmapPalette(&bitmap);
  if (result != FLT_SUCCESS) {
    *error = "load failed: " + describeResult(result);
    return false;
  }
  if (load.rowsKept != count) {
    *error = "the plug-in delivered " + std::to_string(load.rowsKept) + " of " +
             std::to_string(count) + " rows";
    return false;
  }
  for (int32_t i = 0; i < stored && i < 256; ++i)
    raw->palette[static_cast<size_t>(i)] = entries[i];
  return true;
}

bool loadPicture(const Plugin& plugin,
                 const std::string& path,
                 const LoadOptions& options,
                 Picture* picture,
                 std::string* error,
                 TgaInfo* info) {
  TgaInfo probed;
  RawImage raw;
  if (!loadTga(plugin, path, options, info ? info : &probed, &raw, error)) return false;
  try {
    *picture = toPicture(raw);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  return true;
}

bool saveTga(const Plugin& plugin,
             const Picture& picture,
             const std::string& path,
             int32_t depth,
             bool runLength,
             std::string* error) {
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
  const int32_t result = plugin.save(&request);
  if (result != FLT_SUCCESS) {
    *error = "save failed: " + describeResult(result);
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
