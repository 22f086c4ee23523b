/* A host linked the way MSVC links it: compiled for the MSVC target and linked by lld-link, a
 * linker of Microsoft's format, against the zip's hostkernel.lib alone (no C run-time, so no
 * MSVC libraries are needed). It calls two services, which hostkernel.lib must bind by ordinal
 * with their stdcall names, and a test control, bound by name. Exit status 0 when the block
 * allocated is the kernel's one live block and is gone again after hostFree. */
#include <tga_filter/host_services.h>
#include <tga_filter/kernel_control.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __stdcall start(void) {
  void* block = hostAlloc(4, 16, __LINE__, 0);
  const uint32_t live = kernelLiveBlocks();
  hostFree(block, __LINE__, 0);
  ExitProcess(block && live == 1 && kernelLiveBlocks() == 0 ? 0 : 3);
}
