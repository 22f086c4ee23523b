// A library that looks like a filter plug-in but lacks fltSave, for the loader's refusal.
#include "host_interface/flt_codes.h"
#include "host_interface/flt_exports.h"

extern "C" {

FLT_EXPORT int32_t FLT_CALL fltInfo(FltInfoRequest*) {
  return FLT_ERROR_NULL_REQUEST;
}
FLT_EXPORT int32_t FLT_CALL fltLoad(FltLoadRequest*) {
  return FLT_ERROR_NULL_REQUEST;
}
FLT_EXPORT int32_t FLT_CALL partialRegister(void) __asm__(FLT_EXPORT_REGISTER);
FLT_EXPORT int32_t FLT_CALL partialRegister(void) {
  return 1;
}

}  // extern "C"
