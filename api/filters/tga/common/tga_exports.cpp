// The filter's exports and its load-time entry.
#include "../../../../host_interface/flt_exports.h"

#include "tga.h"

extern "C" {

TGA_FILTER_API int32_t FLT_CALL fltInfo(FltInfoRequest* request) {
  if (!request) return FLT_ERROR_NULL_REQUEST;
  return tga::probeTgaFile(request);
}

TGA_FILTER_API int32_t FLT_CALL fltLoad(FltLoadRequest* request) {
  if (!request) return FLT_ERROR_NULL_REQUEST;
  return tga::loadTgaFile(request);
}

TGA_FILTER_API int32_t FLT_CALL fltSave(FltSaveRequest* request) {
  if (!request) return FLT_ERROR_NULL_REQUEST;
  return tga::saveTgaFile(request);
}

// Registration: hands the host an address inside this library (this function's own). On 32-bit
// Windows the stdcall decoration makes the exported name `_VEXO_Load@0`; on ELF, where '@' marks
// a symbol version, the symbol is named `_VEXO_Load`.
#if defined(_WIN32)
TGA_FILTER_API int32_t FLT_CALL VEXO_Load(void) {
  return hostRegisterModule(reinterpret_cast<const void*>(&VEXO_Load));
}
#else
TGA_FILTER_API int32_t FLT_CALL vexoLoad(void) __asm__("_VEXO_Load");
TGA_FILTER_API int32_t FLT_CALL vexoLoad(void) {
  return hostRegisterModule(reinterpret_cast<const void*>(&vexoLoad));
}
#endif

}  // extern "C"

#if defined(_WIN32)
#include <windows.h>

// The load-time entry has nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
#endif
