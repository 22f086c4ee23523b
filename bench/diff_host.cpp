/*
 * Opens a plug-in library with its three entry points, and lays out the buffers and descriptor a
 * save reads from. An opened library is not closed here, so the function pointers in Plugin stay
 * valid.
 */
#include "diff_host.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "host_interface/flt_codes.h"

namespace diff {

Plugin openPlugin(const std::string& path) {
  Plugin plugin;
  plugin.path = path;
  // Both builds bind to the kernel this program already has loaded (same soname), so they share
  // one call log and one ledger.
  plugin.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin.library) {
    fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    exit(2);
  }
  // A missing export gives a null pointer, and the check below ends the program before it could be
  // called.
  plugin.info = reinterpret_cast<FltInfoFunction>(dlsym(plugin.library, FLT_EXPORT_INFO));
  plugin.load = reinterpret_cast<FltLoadFunction>(dlsym(plugin.library, FLT_EXPORT_LOAD));
  plugin.save = reinterpret_cast<FltSaveFunction>(dlsym(plugin.library, FLT_EXPORT_SAVE));
  if (!plugin.info || !plugin.load || !plugin.save) {
    fprintf(stderr, "%s lacks an export\n", path.c_str());
    exit(2);
  }
  return plugin;
}

SaveHost::SaveHost(const bench::Picture& picture, bool bottomFirst)
    : rowBuffer(picture.rowBytes() + 16), colorTable(COLOR_TABLE_MIN_BYTES, 0) {
  // Table entries are four bytes apart, palette entries three. For i = 2 and k = 1, byte 9 of the
  // entries gets palette[7], or 15 without a palette.
  for (size_t i = 0; i < 256; ++i) {
    for (size_t k = 0; k < 3; ++k)
      colorTable[COLOR_TABLE_ENTRIES_OFFSET + 4 * i + k] =
          picture.palette.empty() ? static_cast<uint8_t>(i * 7 + k) : picture.palette[3 * i + k];
  }
  source.bitmap.width = picture.width;
  source.bitmap.height = picture.height;
  source.bitmap.bitsPerPixel = picture.bytesPerPixel * 8;
  source.bitmap.viewPerspective = bottomFirst ? VIEW_BOTTOM_FIRST : VIEW_TOP_FIRST;
  // Points into the caller's picture, which must therefore outlive this object.
  source.pixels = picture.pixels.data();
  source.rowBytes = picture.rowBytes();
  source.rowBuffer = rowBuffer.data();
  source.colorTable = colorTable.data();
}

}  // namespace diff
