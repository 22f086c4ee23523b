// The reference kernel's palette store (the palette a load sets for its bitmap, kept until the
// host asks for it) and module registration (the address a filter registers, and how often).

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "kernel_internal.h"

namespace hostkernel {
namespace {

// The key is the bitmap's address alone, never read through here: an entry stays until
// kernelForgetBitmapPalette erases it, and a later bitmap at the same address would find the old
// palette.
struct Palettes {
  std::mutex mutex;
  std::map<const BitmapDesc*, std::vector<PaletteEntry>> stored;
};

Palettes& palettes() {
  static Palettes instance;
  return instance;
}

struct Modules {
  // Each member is atomic by itself, not the pair: a reader between the two updates sees the new
  // address with the old count.
  std::atomic<const void*> registered{nullptr};
  std::atomic<uint32_t> registrations{0};
};

Modules& modules() {
  static Modules instance;
  return instance;
}

}  // namespace
}  // namespace hostkernel

using namespace hostkernel;

extern "C" {

HOST_KERNEL_API int32_t FLT_CALL hostSetBitmapPalette(BitmapDesc* bitmap,
                                                      const PaletteEntry* entries,
                                                      int32_t entryCount) {
  Queue& q = queue();
  QueuedCall call(q);
  int32_t result = 0;
  // Null entries pass only with a count of 0, which stores an empty palette; kernelBitmapPalette
  // then returns 0 rather than -1.
  if (bitmap && entryCount >= 0 && (entries || entryCount == 0)) {
    Palettes& p = palettes();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Copies the entries over any earlier palette, so the caller's array may go afterwards.
    p.stored[bitmap].assign(entries, entries + entryCount);
    result = 1;
  }
  call.log(KERNEL_SET_PALETTE, 0, bitmap, entryCount, 0, 0, result);
  return result;
}

HOST_KERNEL_API int32_t FLT_CALL hostRegisterModule(const void* moduleAddress) {
  Queue& q = queue();
  QueuedCall call(q);
  Modules& m = modules();
  m.registered = moduleAddress;
  // Counts calls, not distinct addresses: the same address registered twice gives 2.
  ++m.registrations;
  call.log(KERNEL_REGISTER_MODULE, 0, moduleAddress, 0, 0, 0, 1);
  return 1;
}

HOST_KERNEL_API int32_t kernelBitmapPalette(const BitmapDesc* bitmap,
                                            PaletteEntry* entries,
                                            int32_t capacity) {
  Palettes& p = palettes();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.stored.find(bitmap);
  if (it == p.stored.end()) return -1;
  int32_t count = static_cast<int32_t>(it->second.size());
  // Capacity limits the copy, not the result: with 256 stored and room for 16, 16 are copied and
  // 256 returned. Null entries just asks for the count.
  for (int32_t i = 0; entries && i < count && i < capacity; ++i)
    entries[i] = it->second[static_cast<size_t>(i)];
  return count;
}

HOST_KERNEL_API void kernelForgetBitmapPalette(const BitmapDesc* bitmap) {
  Palettes& p = palettes();
  std::lock_guard<std::mutex> lock(p.mutex);
  // Does nothing when no palette is stored.
  p.stored.erase(bitmap);
}

HOST_KERNEL_API const void* kernelRegisteredModule(void) {
  return modules().registered.load();
}

HOST_KERNEL_API uint32_t kernelRegistrations(void) {
  return modules().registrations.load();
}

}  // extern "C"
