// The exports as a host finds them: names, null requests, registration.
#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// Run-time loading as a host does it, on both kinds of system.
#if defined(_WIN32)
using Library = HMODULE;
Library openPlugin() {
  return LoadLibraryA(TGA_PLUGIN_PATH);
}
std::string loadError() {
  return "LoadLibrary failed with error " + std::to_string(GetLastError());
}
void* findExport(Library library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
void closePlugin(Library library) {
  FreeLibrary(library);
}
// The base address of the loaded module an address lies in, or null.
const void* moduleOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module))
    return nullptr;
  return module;
}
#else
using Library = void*;
Library openPlugin() {
  return dlopen(TGA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
}
std::string loadError() {
  return dlerror();
}
void* findExport(Library library, const char* name) {
  return dlsym(library, name);
}
void closePlugin(Library library) {
  dlclose(library);
}
const void* moduleOf(const void* address) {
  Dl_info where{};
  if (!dladdr(address, &where)) return nullptr;
  return where.dli_fbase;
}
#endif

class ExportsTest : public KernelTest {};

TEST_F(ExportsTest, NullRequestsAreRefusedWithoutAnyHostCall) {
  EXPECT_EQ(fltInfo(nullptr), FLT_ERROR_NULL_REQUEST);
  EXPECT_EQ(fltLoad(nullptr), FLT_ERROR_NULL_REQUEST);
  EXPECT_EQ(fltSave(nullptr), FLT_ERROR_NULL_REQUEST);
  EXPECT_EQ(kernelCallCount(), 0u);
}

TEST_F(ExportsTest, PluginExportsTheFourEntryPointsAndRegistersAnAddressInsideItself) {
  Library library = openPlugin();
  ASSERT_NE(library, nullptr) << loadError();
  for (const char* name : {FLT_EXPORT_INFO, FLT_EXPORT_LOAD, FLT_EXPORT_SAVE})
    EXPECT_NE(findExport(library, name), nullptr) << name;
  void* registerAddress = findExport(library, FLT_EXPORT_REGISTER);
  ASSERT_NE(registerAddress, nullptr) << FLT_EXPORT_REGISTER;
  auto registerModule = reinterpret_cast<FltRegisterFunction>(registerAddress);

  const uint32_t before = kernelRegistrations();
  EXPECT_EQ(registerModule(), 1);  // what hostRegisterModule returned
  EXPECT_EQ(kernelRegistrations(), before + 1);
  EXPECT_EQ(describedCallLog(), std::vector<std::string>{"register"});

  // The registration entry's own address, in the loaded plug-in (not in the copy of the filter
  // that is linked into this test program).
  EXPECT_EQ(kernelRegisteredModule(), registerAddress);
  const void* plugin = moduleOf(registerAddress);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(moduleOf(kernelRegisteredModule()), plugin) << "the address lies outside the plug-in";
  EXPECT_NE(moduleOf(reinterpret_cast<const void*>(&fltInfo)), plugin);

  auto info = reinterpret_cast<FltInfoFunction>(findExport(library, FLT_EXPORT_INFO));
  EXPECT_EQ(info(nullptr), FLT_ERROR_NULL_REQUEST);
  closePlugin(library);
}

}  // namespace
