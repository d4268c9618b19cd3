// The answer to reset of every transport goes into the caller's buffer only within the room the caller
// declares: a token may answer a reset with more bytes than the caller's buffer holds.
#include "common/runtime/qe_result.h"
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/usb/usb_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;

class TransportResetTest : public VirtualBusTest {};

struct ResetCase {
  const char *name;
  InterfaceDescriptor (*descriptor)(uint8_t);
  std::shared_ptr<VirtualInterface> (*make)(std::shared_ptr<VirtualCard>);
  u32 (*init)();
  u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *);
  u32 (*connect)(const char *, u32, u64 *);
  u32 (*reset)(u64, u8 *, u32 *);
};

TEST_F(TransportResetTest, LongAnswerToResetStaysWithinTheCallersRoom) {
  const ResetCase cases[] = {
      {"HID", HidInterfaceDescriptor, MakeZOzuvHidInterface, DrvHidInit, DrvHidList, DrvHidConnect, DrvHidReset},
      {"CCID", CcidInterfaceDescriptor, MakeCcidInterface, DrvPcscInit, DrvPcscList, DrvPcscConnect, DrvPcscReset},
      {"SCSI", MassStorageInterfaceDescriptor, MakeFatScsiInterface, DrvScsiInit, DrvScsiList, DrvScsiConnect,
       DrvScsiReset},
  };
  const Bytes answer = Pattern(3000);  // longer than the 2,048 bytes the card families give a reset
  for (const ResetCase &c : cases) {
    SCOPED_TRACE(c.name);
    ResetBus();
    Plug({{c.descriptor(0), c.make(std::make_shared<ScriptedCard>(answer))}});
    ASSERT_EQ(c.init(), 0u);
    u64 handle = Connect(c.list, c.connect, TOKEN_TYPE_FAT);
    ASSERT_NE(handle, 0u);

    Bytes room(2048 + 64, 0xEE);
    u32 len = 2048;
    EXPECT_EQ(c.reset(handle, room.data(), &len), QE_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, answer.size()) << "the needed room is reported";
    EXPECT_EQ(Bytes(room.begin(), room.end()), Bytes(room.size(), 0xEE)) << "nothing is written into a short buffer";

    len = 0;
    EXPECT_EQ(c.reset(handle, nullptr, &len), 0u);
    EXPECT_EQ(len, answer.size());

    room.assign(answer.size(), 0);
    len = u32(room.size());
    ASSERT_EQ(c.reset(handle, room.data(), &len), 0u);
    EXPECT_EQ(room, answer);

    EXPECT_EQ(c.reset(handle, room.data(), nullptr), DRV_ERR_PARAM);
  }
}

}  // namespace
}  // namespace talv::testing
