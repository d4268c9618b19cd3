#pragma once
// A Resources folder with some of the fake key libraries and the scripts that decide their answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/key_library.h"
#include "tests/support/temp_folder.h"

namespace orvessa::testing {

class FakeKeys {
 public:
  FakeKeys() { setenv("TALV_FAKE_KEYS", scripts.path().c_str(), 1); }

  // Copies the vendor's fake library into the Resources folder and gives it a script.
  void plug(int code, const std::string& script) {
    const KeyVendor* vendor = keyVendor(code);
    std::filesystem::copy_file(std::filesystem::path(TALV_BINARY_DIR) / "fake-keylibs" / vendor->file,
                               resources / vendor->file, std::filesystem::copy_options::overwrite_existing);
    setScript(code, script);
  }
  void setScript(int code, const std::string& script) {
    talv::testing::writeFile(scripts / ("key-" + std::to_string(code) + ".conf"), script);
  }
  void release(int code) { talv::testing::writeFile(scripts / ("key-" + std::to_string(code) + ".release"), ""); }
  std::string calls(int code) { return talv::testing::readFile(scripts / ("key-" + std::to_string(code) + ".calls")); }

  talv::testing::TempFolder resources;
  talv::testing::TempFolder scripts;
};

}  // namespace orvessa::testing
