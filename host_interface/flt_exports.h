// The filter's exports, for hosts that link it directly (tests, benchmarks). A host that loads
// the filter at run time resolves the same names and uses these pointer types.
#pragma once

#include <stdint.h>

#include "flt_platform.h"
#include "flt_records.h"

#if defined(__cplusplus)
extern "C" {
#endif

#if defined(TGA_FILTER_BUILD)
#define TGA_FILTER_API FLT_EXPORT
#else
#define TGA_FILTER_API FLT_IMPORT
#endif

typedef int32_t(FLT_CALL* FltInfoFunction)(FltInfoRequest* request);
typedef int32_t(FLT_CALL* FltLoadFunction)(FltLoadRequest* request);
typedef int32_t(FLT_CALL* FltSaveFunction)(FltSaveRequest* request);
typedef int32_t(FLT_CALL* FltRegisterFunction)(void);

// Export names as a run-time host looks them up. On ELF, where '@' would mark a symbol version,
// the registration export is named without its decoration.
#define FLT_EXPORT_INFO "fltInfo"
#define FLT_EXPORT_LOAD "fltLoad"
#define FLT_EXPORT_SAVE "fltSave"
#if defined(_WIN32)
#define FLT_EXPORT_REGISTER "_VEXO_Load@0"
#else
#define FLT_EXPORT_REGISTER "_VEXO_Load"
#endif

TGA_FILTER_API int32_t FLT_CALL fltInfo(FltInfoRequest* request);
TGA_FILTER_API int32_t FLT_CALL fltLoad(FltLoadRequest* request);
TGA_FILTER_API int32_t FLT_CALL fltSave(FltSaveRequest* request);

#if defined(__cplusplus)
}  // extern "C"
#endif
