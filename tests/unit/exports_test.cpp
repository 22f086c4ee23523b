// The exports as a host finds them: names, null requests, registration.
#include <dlfcn.h>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

class ExportsTest : public KernelTest {};

TEST_F(ExportsTest, NullRequestsAreRefusedWithoutAnyHostCall) {
  EXPECT_EQ(fltInfo(nullptr), FLT_ERROR_NULL_REQUEST);
  EXPECT_EQ(fltLoad(nullptr), FLT_ERROR_NULL_REQUEST);
  EXPECT_EQ(fltSave(nullptr), FLT_ERROR_NULL_REQUEST);
  EXPECT_EQ(kernelCallCount(), 0u);
}

TEST_F(ExportsTest, PluginExportsTheFourEntryPointsAndRegistersAnAddressInsideItself) {
  void* library = dlopen(TGA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {FLT_EXPORT_INFO, FLT_EXPORT_LOAD, FLT_EXPORT_SAVE})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  auto registerModule = reinterpret_cast<FltRegisterFunction>(dlsym(library, FLT_EXPORT_REGISTER));
  ASSERT_NE(registerModule, nullptr);

  const uint32_t before = kernelRegistrations();
  EXPECT_EQ(registerModule(), 1);  // what hostRegisterModule returned
  EXPECT_EQ(kernelRegistrations(), before + 1);
  EXPECT_EQ(describedCallLog(), std::vector<std::string>{"register"});

  Dl_info where{};
  ASSERT_NE(dladdr(kernelRegisteredModule(), &where), 0);
  Dl_info plugin{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(registerModule), &plugin), 0);
  EXPECT_EQ(where.dli_fbase, plugin.dli_fbase) << "the address lies outside the plug-in";
  EXPECT_STREQ(where.dli_sname, FLT_EXPORT_REGISTER);

  auto info = reinterpret_cast<FltInfoFunction>(dlsym(library, FLT_EXPORT_INFO));
  EXPECT_EQ(info(nullptr), FLT_ERROR_NULL_REQUEST);
  dlclose(library);
}

}  // namespace
