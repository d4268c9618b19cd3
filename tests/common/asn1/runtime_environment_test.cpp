// The runtime is started once for the ASN.1 tests: curve tables (order lengths, points) come with it.
#include <gtest/gtest.h>

#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(QeCommonLibInit(), QE_OK); }
  void TearDown() override { QeCommonLibRelease(); }
};

const auto *const kRuntime = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

}  // namespace
