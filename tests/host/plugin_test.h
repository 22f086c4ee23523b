// The fixture of the tests that go through the plug-in: the kernel's ledger checked after each
// test (KernelTest), and the plug-in of this build opened through the host library.
#pragma once

#include <memory>
#include <string>

#include "plugin.h"
#include "tests/support/test_support.h"

namespace host_test {

class PluginTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::string error;
    plugin_ = tgahost::Plugin::open(TGA_PLUGIN_PATH, &error);
    ASSERT_NE(plugin_, nullptr) << error;
  }
  const tgahost::Plugin& plugin() const { return *plugin_; }

 private:
  std::unique_ptr<tgahost::Plugin> plugin_;
};

}  // namespace host_test
