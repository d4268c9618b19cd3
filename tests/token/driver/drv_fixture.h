// A device layer over the scripted transport, with its own device table for each test.
#pragma once

#include <gtest/gtest.h>

#include "common/runtime/lib_init.h"
#include "tests/token/driver/scripted_transport.h"

namespace talv::testing {

class DrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QeCommonLibInit();
    transport().Install();
    configId_ = UniqueConfigId();
  }
  void TearDown() override {
    DrvFinal();
    ScriptedTransport::Uninstall();
    QeCommonLibRelease();
  }
  static ScriptedTransport &transport() { return ScriptedTransport::Get(); }

  void Start(BlkDriverConfigTag cfg) { ASSERT_EQ(DrvInit(&cfg), 0u); }
  void Start() { Start(HidConfig(configId_)); }

  struct Changes {
    u32 rc;
    std::vector<u32> removed, added;
  };
  static Changes Detect(u32 room = 32) {
    u32 removed[32], added[32], nr = room, na = room;
    u32 rc = DrvDetectChange(removed, &nr, added, &na);
    Changes c{rc, {}, {}};
    if (rc == 0) {
      c.removed.assign(removed, removed + nr);
      c.added.assign(added, added + na);
    }
    return c;
  }
  // Plugs a device and connects it; answers its slot.
  u32 PlugAndDetect(const std::string &path, u32 vidPid = 0x3C71D080) {
    transport().Plug(path, vidPid);
    Changes c = Detect();
    EXPECT_EQ(c.rc, 0u);
    return c.added.size() == 1 ? c.added[0] : 0;
  }

  u32 configId_ = 0;
};

}  // namespace talv::testing
