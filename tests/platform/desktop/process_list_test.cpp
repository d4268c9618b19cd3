#include "platform/desktop/process_list.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace talv::desktop {
namespace {

TEST(ProcessListTest, FindsThisTestByItsExecutableName) {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_TRUE(isProcessRunning(self.filename().string()));
  EXPECT_FALSE(isProcessRunning("no-such-program-talv"));
}

TEST(ProcessListTest, ComparesTheWholeFileNameOfEachProcess) {
  talv::testing::TempFolder proc;
  auto process = [&](const std::string& pid, const std::string& exe) {
    std::filesystem::create_directories(proc / pid);
    std::filesystem::create_symlink(exe, proc / pid / "exe");
  };
  process("12", "/opt/TALVVEMOKeyTool/TALVVEMOKeyTool");
  process("13", "/opt/Selvane Token Tool#Selvane TALV CSP/Selvane Token Tool#Selvane TALV CSP");
  process("0", "/opt/TALV/TALV");
  process("self", "/opt/KRN/KRN_TALV_UsbKeyTools");
  std::filesystem::create_directories(proc / "14");  // a kernel thread: no executable
  EXPECT_TRUE(isProcessRunning("TALVVEMOKeyTool", proc.path()));
  EXPECT_TRUE(isProcessRunning("Selvane Token Tool#Selvane TALV CSP", proc.path()));
  EXPECT_FALSE(isProcessRunning("TALVVEMOKeyToo", proc.path()));
  EXPECT_FALSE(isProcessRunning("TALV", proc.path()));
  EXPECT_FALSE(isProcessRunning("KRN_TALV_UsbKeyTools", proc.path()));
  EXPECT_FALSE(isProcessRunning("TALVVEMOKeyTool", proc / "missing"));
}

}  // namespace
}  // namespace talv::desktop
