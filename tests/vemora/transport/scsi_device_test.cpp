// The SCSI pass-through transport: finding the token in a fake sysfs tree, exclusive access and unmounting
// through the fake access, and commands to the token emulator behind it.
#include "vemora/transport/scsi/scsi_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/vemora/transport/direct_fixture.h"
#include "vemora/transport/scsi/scsi_exports.h"
#include "vemora/transport/scsi/vendor_commands.h"

namespace vemora::testing {
namespace {

using ScsiDeviceTest = DirectTransportTest;

// The vendor string and device type 5 decide what is listed; the USB ids are only reported. That
// is why sg3 appears as tokens[1] with its foreign id 0x1234, while sg0 and sg1 are dropped.
TEST_F(ScsiDeviceTest, FindsOpticalDevicesOfTheTokensVendor) {
  sysfs_.addDevice("sg0", 0, "ZIRIRAVO", "sda");             // a disk, not an optical drive
  sysfs_.addDevice("sg1", 5, "OTHERCO", "sr0");              // an ordinary disc drive
  sysfs_.addDevice("sg2", 5, "ZIRIRAVO", "sr1");
  sysfs_.addDevice("sg3", 5, "ZIRIRAVO", "sr2", "1234:5678");  // the vendor string on another USB device
  bool found = false;
  auto tokens = findScsiTokens(sysfs_.root(), found);
  EXPECT_TRUE(found);
  ASSERT_EQ(2u, tokens.size());
  EXPECT_EQ("sg2", tokens[0].genericName);
  EXPECT_EQ("sr1", tokens[0].blockName);
  EXPECT_TRUE(tokens[0].usbKnown);
  EXPECT_EQ(0x2D94, tokens[0].usbVendor);
  EXPECT_EQ(0x6004, tokens[0].usbProduct);
  EXPECT_EQ(0x1234, tokens[1].usbVendor);
  // Both listed devices have a block name from the start, so the search has no reason to pause.
  EXPECT_EQ(0, clock_->sleeps());

  // found still holds true from the search above, so the last check shows that a search over a
  // tree without its class folder sets it to false itself.
  FakeSysfs empty;
  std::filesystem::remove_all(empty.root() / "class");
  EXPECT_TRUE(findScsiTokens(empty.root(), found).empty());
  EXPECT_FALSE(found);
}

TEST_F(ScsiDeviceTest, ABlockNameIsLookedForFiveTimes) {
  sysfs_.addDevice("sg0", 5, "ZIRIRAVO", "");
  bool found = false;
  // The hook runs inside each fake sleep, after the sleep is counted. The block name therefore
  // appears during the second pause, and the look that follows, the third, finds it with the count
  // still at 2.
  clock_->onSleep = [&] {
    if (clock_->sleeps() == 2) sysfs_.addBlock("sg0", "sr0");
  };
  auto tokens = findScsiTokens(sysfs_.root(), found);
  ASSERT_EQ(1u, tokens.size()) << "shows up on the third look";
  EXPECT_EQ("sr0", tokens[0].blockName);
  EXPECT_EQ(2, clock_->sleeps());
  clock_->onSleep = nullptr;
  sysfs_.addDevice("sg1", 5, "ZIRIRAVO", "");
  tokens = findScsiTokens(sysfs_.root(), found);
  EXPECT_EQ(1u, tokens.size()) << "never shows up: left out";
  // The count runs on from the first search: 2 pauses then, 5 more for sg1. The device sg0 now has
  // its block name and adds none.
  EXPECT_EQ(2 + 5, clock_->sleeps());
}

TEST_F(ScsiDeviceTest, CommandsRoundTripThroughTheEmulatedToken) {
  plugScsi("sg0", plainToken(kCorporateSerial));
  VMScsiDevice devices;
  int count = 0;
  // transmit addresses devices by their place in this search, counted from 1, so the search has to
  // come first. With one token found, index 1 is valid and index 2 gives NoDevice below.
  ASSERT_EQ(DirectStatus::Ok, devices.searchDevices(count));
  ASSERT_EQ(1, count);
  std::vector<u8> answer;
  ASSERT_EQ(DirectStatus::Ok, devices.transmit(1, kTokenInfo, answer));
  // The serial number fills 16 characters from offset 9, and transmit leaves the two status bytes
  // on the end: 9 + 16 + 2 = 27.
  ASSERT_GE(answer.size(), 27u);
  EXPECT_EQ(kCorporateSerial, std::string(answer.begin() + 9, answer.begin() + 25));
  EXPECT_EQ(Bytes({0x90, 0x00}), Bytes(answer.end() - 2, answer.end()));
  // Both halves carry the same tag; the fetch asks for 256 bytes after a 5-byte command.
  auto &blocks = access_->devices["sg0"].last->blocks;
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(0x01, blocks[0][1]);
  EXPECT_EQ(0x02, blocks[1][1]);
  // From byte 2 on the two blocks must be identical; of the bytes checked here, byte 1 alone tells
  // the send (0x01) from the fetch (0x02).
  EXPECT_EQ(Bytes(blocks[0].begin() + 2, blocks[0].end()), Bytes(blocks[1].begin() + 2, blocks[1].end()));
  // The fixture sets the limit to 2000 ms, and the fake clock moves only by sleeping, so the first
  // command still has the whole limit left.
  EXPECT_EQ(2000u, access_->devices["sg0"].last->timeouts[0]) << "cut to the exchange limit";
  EXPECT_EQ(DirectStatus::NoDevice, devices.transmit(2, kTokenInfo, answer));
}

TEST_F(ScsiDeviceTest, WithoutAMatchingDeviceTheSearchFindsNoneAndTransmitFails) {
  sysfs_.addDevice("sg1", 5, "OTHERCO", "sr0");
  VMScsiDevice devices;
  // Starting at -1 shows that the search writes the zero itself. Finding nothing counts as a
  // successful search; the failure comes only with transmit.
  int count = -1;
  ASSERT_EQ(DirectStatus::Ok, devices.searchDevices(count));
  EXPECT_EQ(0, count);
  std::vector<u8> answer;
  EXPECT_EQ(DirectStatus::NoDevice, devices.transmit(1, kTokenInfo, answer));
  EXPECT_TRUE(access_->unmounts.empty());
}

TEST_F(ScsiDeviceTest, CommandLengthMustAgreeWithLc) {
  plugScsi("sg0", std::make_shared<ScriptedToken>());
  VMScsiDevice devices;
  int count = 0;
  ASSERT_EQ(DirectStatus::Ok, devices.searchDevices(count));
  // Lc is the fifth byte, and a command may have Lc + 5 bytes, or Lc + 6 with a trailing length
  // byte. Both accepted 0xA4 commands are 7 bytes long, as 1 + 6 and as 2 + 5. With Lc 3 the
  // length would have to be 8 or 9, so 7 bytes are refused, and 4 bytes hold no Lc at all.
  struct Case {
    Bytes command;
    DirectStatus expected;
  } cases[] = {
      {{0x80, 0x30, 0, 0, 0}, DirectStatus::Ok},
      {{0x00, 0xA4, 0, 0, 1, 0xAA, 0}, DirectStatus::Ok},      // Lc + 6
      {{0x00, 0xA4, 0, 0, 2, 0xAA, 0xBB}, DirectStatus::Ok},   // Lc + 5
      {{0x00, 0xA4, 0, 0, 3, 0xAA, 0xBB}, DirectStatus::BadCommand},
      {{0x00, 0xA4, 0, 0}, DirectStatus::BadCommand},
  };
  for (const Case &c : cases) {
    std::vector<u8> answer;
    EXPECT_EQ(c.expected, devices.transmit(1, c.command, answer)) << c.command.size() << " bytes";
  }
}

TEST_F(ScsiDeviceTest, FailedCommandsGiveTheirReasons) {
  plugScsi("sg0", plainToken(kPersonalSerial));
  VMScsiDevice devices;
  int count = 0;
  ASSERT_EQ(DirectStatus::Ok, devices.searchDevices(count));
  // The search opens the device that last points to, so the reference is taken only after it.
  FakeScsiToken &token = *access_->devices["sg0"].last;
  std::vector<u8> answer;
  token.fetchStatus = 2;  // CHECK CONDITION
  EXPECT_EQ(DirectStatus::TransferFailed, devices.transmit(1, kTokenInfo, answer));
  // Each fault is taken back before the next is set, so that every expected status has one cause.
  token.fetchStatus = 0;
  token.overstate = 300;  // claims more than the room it was given
  EXPECT_EQ(DirectStatus::TransferFailed, devices.transmit(1, kTokenInfo, answer));
  token.overstate = 0;
  token.gone = true;
  EXPECT_EQ(DirectStatus::Unplugged, devices.transmit(1, kTokenInfo, answer));
  EXPECT_TRUE(answer.empty());
}

// The system holds the token's disk: a plain unmount first; a forced one only for a device that is the
// token by its USB ids as well as by its vendor string.
TEST_F(ScsiDeviceTest, AMountedDiskIsUnmountedPlainlyFirstAndByForceOnlyForTheToken) {
  struct Case {
    const char *what;
    std::string usbIds;
    bool stuck;
    bool opened;
    std::vector<bool> unmounts;  // the force flag of each unmount asked for
  } cases[] = {
      {"a plain unmount frees it", "2d94:6004", false, true, {false}},
      {"in use: forced for the token", "2d94:6004", true, true, {false, true}},
      {"in use, vendor string alone: never forced", "1234:5678", true, false, {false}},
  };
  for (const Case &c : cases) {
    FakeSysfs sysfs;
    sysfs.addDevice("sg0", 5, "ZIRIRAVO", "sr0", c.usbIds);
    // Each case brings its own tree and access in place of the fixture's. The fixture's factory
    // reads access_ when it is called, so assigning the member is enough, provided the
    // VMScsiDevice is made afterwards.
    setenv("VEMO_SCSI_SYSFS_ROOT", sysfs.root().c_str(), 1);
    access_ = std::make_shared<FakeScsiAccess>();
    access_->devices["sg0"] = {plainToken(kCorporateSerial), true, c.stuck, false, nullptr};
    VMScsiDevice devices;
    int count = -1;
    // A token that cannot be opened does not fail the search: in the third case the status is
    // still Ok and only the count is 0.
    ASSERT_EQ(DirectStatus::Ok, devices.searchDevices(count));
    EXPECT_EQ(c.opened ? 1 : 0, count) << c.what;
    std::vector<bool> forced;
    for (const auto &u : access_->unmounts) forced.push_back(u.force);
    EXPECT_EQ(c.unmounts, forced) << c.what;
  }
}

TEST_F(ScsiDeviceTest, EveryOpenedDeviceIsReleasedWithTheObject) {
  plugScsi("sg0", plainToken(kCorporateSerial), "sr0");
  plugScsi("sg1", plainToken(kPersonalSerial), "sr1");
  plugScsi("sg2", plainToken(kPersonalSerial), "sr2");
  access_->devices["sg2"].heldElsewhere = true;
  {
    VMScsiDevice devices;
    int count = 0;
    ASSERT_EQ(DirectStatus::Ok, devices.searchDevices(count));
    EXPECT_EQ(2, count) << "a device another program holds is skipped";
    EXPECT_EQ(2, access_->open());
    // The first token fails in use while the second is never sent a command; the end of the scope
    // must release both.
    access_->devices["sg0"].last->gone = true;
    std::vector<u8> answer;
    EXPECT_NE(DirectStatus::Ok, devices.transmit(1, kTokenInfo, answer));
  }
  EXPECT_EQ(0, access_->open()) << "the used token after a failed command, and the unused one";
}

TEST_F(ScsiDeviceTest, VendorCommandExports) {
  FakeScsiToken token(plainToken(kPersonalSerial));
  unsigned char command[5] = {0x80, 0x30, 0x00, 0x00, 0x00};
  EXPECT_EQ(0x9000, mass_send(&token, command, 5));
  unsigned char answer[256];
  // length carries the room in and the answer's size out: 256 before the call, 44 after it.
  unsigned int length = sizeof answer;
  ASSERT_EQ(0x9000, mass_receive(&token, answer, &length));
  EXPECT_EQ(44u, length);
  EXPECT_EQ(-1, mass_receive(nullptr, answer, &length));
  token.fetchStatus = 2;
  // The successful call left 44 here, so the room is set again to give the check below a known
  // value.
  length = sizeof answer;
  EXPECT_EQ(-1, mass_receive(&token, answer, &length));
  EXPECT_EQ(sizeof answer, length) << "untouched on failure";
  token.gone = true;
  EXPECT_EQ(-1, mass_send(&token, command, 5));
}

// The system path: a node that is no SCSI generic device refuses SG_IO, which is a failed command and
// never a success; a missing node cannot be opened.
TEST(SystemScsiTest, SgIoOnANodeThatIsNoScsiDeviceFails) {
  // /dev/null can be opened, so the refusal comes from the SG_IO request itself and not from open.
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto executor = makeSgIoExecutor(fd);
  u8 buffer[16] = {};
  const u8 block[6] = {0xFF, 0x02, 0, 0, 0, 1};
  ScsiOutcome outcome = executor->execute(block, ScsiDirection::FromDevice, buffer, 1000);
  // executed is checked apart from good(), because a refused request has no device status that
  // could be read as success.
  EXPECT_FALSE(outcome.executed);
  EXPECT_FALSE(outcome.good());
  auto access = makeSystemScsiAccess("/nonexistent");
  std::unique_ptr<ScsiExecutor> opened;
  EXPECT_EQ(ScsiOpen::Failed, access->openExclusive({"sg9", "sr9", false, 0, 0}, opened));
  EXPECT_EQ(nullptr, opened);
}

TEST(MountTableTest, MountPointsOfASource) {
  // The lines follow the kernel's mountinfo layout, where the number of optional fields before the
  // lone dash varies: one for the disc, two for /mnt/again, none for /mnt/other. The source can
  // therefore be found only by its place after the dash.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 11:0 / /media/user/TOKEN\\040DISC ro,nosuid shared:20 - iso9660 /dev/sr0 ro\n"
      "41 22 11:0 / /mnt/again ro master:3 propagation_from:1 - iso9660 /dev/sr0 ro\n"
      "garbage line\n"
      "42 22 11:1 / /mnt/other ro - udf /dev/sr1 ro\n";
  // The table writes a space as the octal escape \040, which comes back decoded. Both mounts of
  // the source are returned in table order, and the malformed line between the entries does no
  // harm.
  EXPECT_EQ(std::vector<std::string>({"/media/user/TOKEN DISC", "/mnt/again"}), mountPointsOf(table, "/dev/sr0"));
  EXPECT_TRUE(mountPointsOf(table, "/dev/sr9").empty());
}

}  // namespace
}  // namespace vemora::testing
