/*
 * Loads the TGA filter library and wraps its callback-driven probe, load and save in calls that
 * return true or fill an error text. A read takes two steps: readMeaning parses and probes the
 * file, then loadRows uses that result to ask for a band of rows, which receiveRow converts and
 * passes to a RowSink. A write goes the other way: saveRows starts the filter, which sets up its
 * buffers through prepareRows and pulls each row from a RowSource through fetchRow. The Load and
 * Save structs carry the state of one call through the filter's user-data pointer, while the
 * loaded library is shared by the whole process.
 */
#include "tga_qt_filter.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include <tga_filter/flt_codes.h>
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_host.h>

namespace tgaqt {

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The folder this library was loaded from, as the dynamic loader tells it.
std::string ownFolder() {
  Dl_info where{};
  // The address of filter() lies in this library, so dladdr names the plug-in's own file and not
  // the host program's. An empty result makes openFilter report an error.
  if (!dladdr(reinterpret_cast<void*>(&filter), &where) || !where.dli_fname) return "";
  return folderOf(where.dli_fname);
}

template <typename Function>
Function symbolAs(void* library, const char* name) {
  void* address = dlsym(library, name);
  Function function = nullptr;
  memcpy(&function, &address, sizeof function);  // a data pointer's bytes as a function's
  return function;
}

// Failures are left in out->error, which callers must test before using the function pointers.
void openFilter(Filter* out) {
  const char* env = getenv("TGA_FILTER_PLUGIN");
  // A variable that is set but empty counts as unset.
  if (env && *env) {
    out->path = env;
  } else {
    const std::string folder = ownFolder();
    if (folder.empty()) {
      out->error = "cannot tell where the Qt plug-in was loaded from; set TGA_FILTER_PLUGIN";
      return;
    }
    out->path = folder + "/" TGA_QT_FILTER_RELATIVE;
  }
  // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, instead of in the
  // middle of a later load or save. RTLD_LOCAL keeps the filter's symbols from serving libraries
  // loaded afterwards.
  void* library = dlopen(out->path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    out->error = "cannot load the TGA filter " + out->path + ": " + (why ? why : "unknown");
    return;
  }
  out->info = symbolAs<FltInfoFunction>(library, FLT_EXPORT_INFO);
  out->load = symbolAs<FltLoadFunction>(library, FLT_EXPORT_LOAD);
  out->save = symbolAs<FltSaveFunction>(library, FLT_EXPORT_SAVE);
  auto registration = symbolAs<FltRegisterFunction>(library, FLT_EXPORT_REGISTER);
  // Registration is called only when all four exports were found; a result below 1 counts as a
  // refusal.
  if (!out->info || !out->load || !out->save || !registration) {
    out->error = out->path + " is not the TGA filter: an export is missing";
  } else if (registration() < 1) {
    out->error = out->path + ": the filter refused to register";
  }
  // Once an error is set, no pointer into a rejected library is left to call.
  if (!out->error.empty()) out->info = nullptr, out->load = nullptr, out->save = nullptr;
  // The library stays loaded for the process: the handlers of every thread use it.
}

std::string resultText(const char* what, int32_t result) {
  const char* meaning = fltResultMeaning(result);
  return std::string(what) + ": " + (meaning ? meaning : "stopped") + " (" +
         std::to_string(result) + ")";
}

// State of one loadRows call, on its stack and so valid only while the filter's load runs. first
// and count give the band in picture rows, top row 0; requestFirst is where the same band starts
// in the filter's own row order.
struct Load {
  const TgaMeaning* meaning;
  int32_t channels, first, count, requestFirst;
  RowSink* sink;
};

int32_t FLT_CALL receiveRow(void* userData,
                            BitmapDesc*,
                            uint8_t* row,
                            int32_t,
                            int32_t rowsDelivered,
                            int32_t,
                            void*) {
  const Load& load = *static_cast<const Load*>(userData);
  // Delivery order can differ from picture order, so the delivered index is mapped back before the
  // band test. With first 10 and count 5, picture rows 10 to 14 go on to the sink, and row 15 is
  // skipped with success so that the load continues.
  const int32_t y =
      tgaMeaningPictureRow(load.meaning, load.requestFirst, load.count, rowsDelivered);
  // A run-length load delivers every row, whatever the band.
  if (y < load.first || y >= load.first + load.count) return FLT_SUCCESS;
  // A null from the sink skips this row alone: nothing is converted, rowFilled is not called, and
  // the load goes on.
  if (uint8_t* out = load.sink->rowFor(y)) {
    tgaMeaningConvertRow(load.meaning, row, load.channels, out);
    load.sink->rowFilled(y);
  }
  return FLT_SUCCESS;
}

// State of one saveRows call. It owns the descriptor, row buffer and colour table whose addresses
// prepareRows gives to the filter, so it must outlive the save.
struct Save {
  int32_t width, height, depth;
  const uint8_t (*palette)[3];
  RowSource* source;
  BitmapDesc converted;
  std::vector<uint8_t> row;
  std::vector<uint8_t> colorTable;
};

int32_t FLT_CALL prepareRows(BitmapDesc*,
                             BitmapDesc** converted,
                             int32_t,
                             uint32_t*,
                             uint8_t** rowBuffer,
                             int32_t,
                             void* userData,
                             void*,
                             uint8_t** colorTable) {
  Save& save = *static_cast<Save*>(userData);
  save.converted = BitmapDesc{};
  save.converted.width = save.width;
  save.converted.height = save.height;
  save.converted.bitsPerPixel = save.depth;
  save.converted.viewPerspective = VIEW_TOP_FIRST;
  // Rows are packed without padding: 37 pixels at 24 bits take 37 * 3 = 111 bytes. Both factors
  // are widened first so that the product is not computed in 32 bits.
  save.row.assign(static_cast<size_t>(save.width) * static_cast<size_t>(save.depth / 8), 0);
  *converted = &save.converted;
  *rowBuffer = save.row.data();
  if (save.depth == 8) {
    save.colorTable.assign(COLOR_TABLE_MIN_BYTES, 0);
    // Reads 256 palette entries, each in blue, green, red order, so a caller's palette must have
    // that many even if the picture uses fewer.
    for (size_t i = 0; i < 256; ++i) {
      PaletteEntry entry{};
      entry.blue = save.palette[i][0];
      entry.green = save.palette[i][1];
      entry.red = save.palette[i][2];
      memcpy(save.colorTable.data() + COLOR_TABLE_ENTRIES_OFFSET + i * sizeof entry, &entry,
             sizeof entry);
    }
    *colorTable = save.colorTable.data();
  }
  return FLT_SUCCESS;
}

int32_t FLT_CALL fetchRow(BitmapDesc*,
                          BitmapDesc*,
                          uint8_t* rowBuffer,
                          int32_t rowIndex,
                          int32_t,
                          uint32_t,
                          void* userData,
                          void*,
                          uint8_t*) {
  Save& save = *static_cast<Save*>(userData);
  // Checked before the source is asked, so a RowSource sees only rows from 0 to height - 1.
  if (rowIndex < 0 || rowIndex >= save.height) return FLT_FAILURE;
  save.source->fillRow(rowIndex, rowBuffer);  // the source is top row first
  return FLT_SUCCESS;
}

// Nothing to free: the buffers belong to the Save struct and go when saveRows returns.
int32_t FLT_CALL releaseRows(BitmapDesc*, BitmapDesc**, uint32_t*, uint8_t**, uint8_t**) {
  return FLT_SUCCESS;
}

}  // namespace

// call_once lets threads race to the first use while one of them opens the library. A failure is
// kept too, so changing TGA_FILTER_PLUGIN afterwards has no effect in this process.
const Filter& filter() {
  static Filter loaded;
  static std::once_flag once;
  std::call_once(once, [] { openFilter(&loaded); });
  return loaded;
}

bool readMeaning(const char* path, FileMeaning* file, std::string* error) {
  const Filter& f = filter();
  if (!f.error.empty()) return *error = f.error, false;
  if (tgaMeaningReadPath(path, &file->meaning) != TGA_MEANING_OK)
    return *error = "cannot read the file", false;
  const TgaMeaning& m = file->meaning;
  if (m.verdict != TGA_MEANING_COMPLETE) {
    char why[200];
    tgaMeaningVerdictText(&m, why, sizeof why);
    return *error = why, false;
  }
  FileInfoRecord info{};
  FltInfoRequest probe{};
  probe.fileHandle = hostFileOpen(path, HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  if (probe.fileHandle < 0) return *error = "cannot open the file", false;
  probe.info = &info;
  const int32_t result = f.info(&probe);
  // Closed before the result is looked at, so a failed probe does not leak the handle.
  hostFileClose(probe.fileHandle);
  if (result != FLT_SUCCESS) return *error = resultText("probe", result), false;
  // The rows are converted by the parsed meaning but delivered by the filter, so both must see the
  // same nonzero size.
  if (info.width != m.header.width || info.height != m.header.height || m.header.width == 0 ||
      m.header.height == 0)
    return *error = "the probe and the file disagree on the size", false;
  file->bitsPerPixel = info.bitsPerPixel;
  return true;
}

bool loadRows(const char* path,
              const FileMeaning& file,
              int32_t channels,
              int32_t first,
              int32_t count,
              RowSink* sink,
              std::string* error) {
  const Filter& f = filter();
  if (!f.error.empty()) return *error = f.error, false;
  const TgaMeaning& m = file.meaning;
  // Subtracting from the height avoids an overflow in first + count. With height 100 and first 90,
  // a count of 10 passes and 11 is refused.
  if (first < 0 || count < 1 || count > m.header.height - first)
    return *error = "rows outside the picture", false;
  Load load{&m, channels, first, count, tgaMeaningFilterFirstRow(&m, first, count), sink};
  BitmapDesc bitmap{};
  bitmap.width = m.header.width;
  bitmap.height = m.header.height;
  bitmap.bitsPerPixel = file.bitsPerPixel;
  FltLoadRequest request{};
  request.fileName = path;
  request.bitmap = &bitmap;
  request.rowCallback = receiveRow;
  request.userData = &load;
  request.readBufferSize = 65536;
  request.firstRow = load.requestFirst;
  request.rowCount = count;
  const int32_t result = f.load(&request);
  // The library's palette is the one the file means: drop the one the filter stored.
  if (bitmap.bitsPerPixel <= 8) kernelForgetBitmapPalette(&bitmap);
  if (result != FLT_SUCCESS) return *error = resultText("load", result), false;
  return true;
}

// The palette is required at depth 8 and not read at other depths.
bool saveRows(const char* path,
              int32_t width,
              int32_t height,
              int32_t depth,
              bool runLength,
              const uint8_t (*palette)[3],
              RowSource* source,
              std::string* error) {
  const Filter& f = filter();
  if (!f.error.empty()) return *error = f.error, false;
  if (depth == 8 && !palette) return *error = "an 8-bit save needs a palette", false;
  Save save{width, height, depth, palette, source, {}, {}, {}};
  BitmapDesc bitmap{};
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bitsPerPixel = depth;
  bitmap.viewPerspective = VIEW_TOP_FIRST;
  FltSaveRequest request{};
  request.fileName = path;
  request.bitmap = &bitmap;
  request.bitsPerPixel = depth;
  request.format = runLength ? FORMAT_TGA_RLE : FORMAT_TGA;
  request.userData = &save;
  request.prepareCallback = prepareRows;
  request.fetchRowCallback = fetchRow;
  request.releaseCallback = releaseRows;
  // Taken before the save so that only a change counts, and failures of earlier saves are not
  // blamed on this file.
  const uint32_t closeErrors = kernelCloseWriteErrors();
  const int32_t result = f.save(&request);
  if (result != FLT_SUCCESS) return *error = resultText("save", result), false;
  // The filter ignores its close's result: a flush that failed shows only here.
  if (kernelCloseWriteErrors() != closeErrors)
    return *error = "the file could not be written", false;
  return true;
}

}  // namespace tgaqt
