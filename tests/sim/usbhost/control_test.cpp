/*
 * Drives the virtual USB host through its text interface and checks the card script behind it.
 * Specs become device descriptions, and command lines act on a host that the test also reads from
 * directly. Plugging answers with a session number, which later faults, transfers and pulls use to
 * name the device. Failures come back as text starting with "error", while quitting is reported
 * through a flag.
 */
#include "sim/usbhost/control.h"

#include <gtest/gtest.h>

#include "sim/usbhost/scripted_card.h"

namespace talv::usbhost {
namespace {

TEST(UsbHostControlTest, TokenSpecs) {
  struct Case {
    const char *spec;
    bool ok;
    size_t interfaces;
    uint16_t pid;
  } cases[] = {
      {"hid", true, 1, 0xD080},          {"hid+ccid", true, 2, 0xD080}, {"gmhid+gmscsi:3C71:C105", true, 2, 0xC105},
      {"fatscsi:1234:0001", true, 1, 1}, {"floppy", false, 0, 0},       {"hid:3C71", false, 0, 0},
      {"hid:zz:0001", false, 0, 0},      {"hid:3C71:10000", false, 0, 0},
  };
  // The ids after the colons are hexadecimal and come as a pair; 10000 is refused because it does
  // not fit 16 bits. A refused spec leaves no device to look at, hence the `continue`.
  for (const auto &c : cases) {
    VirtualDevice device;
    std::string error;
    EXPECT_EQ(BuildToken(c.spec, "", device, &error), c.ok) << c.spec;
    if (!c.ok) continue;
    EXPECT_EQ(device.descriptor.interfaces.size(), c.interfaces) << c.spec;
    EXPECT_EQ(device.interfaces.size(), c.interfaces) << c.spec;
    EXPECT_EQ(device.descriptor.productId, c.pid) << c.spec;
  }
}

TEST(UsbHostControlTest, CommandsPlugPullFaultAndLog) {
  UsbHost host;
  bool quit = false;
  std::string plugged = RunControlCommand(host, "plug hid+ccid", quit);
  ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
  std::string session = plugged.substr(3);
  EXPECT_NE(RunControlCommand(host, "list", quit).find("3C71:D080 interfaces 2"), std::string::npos);
  EXPECT_EQ(RunControlCommand(host, "fault stall kind=bulk-in count=2 session=" + session, quit), "ok");
  EXPECT_EQ(RunControlCommand(host, "fault melt", quit).rfind("error", 0), 0u);
  EXPECT_EQ(RunControlCommand(host, "fault io kind=sideways", quit).rfind("error", 0), 0u);
  EXPECT_EQ(RunControlCommand(host, "fault io skip=x", quit).rfind("error", 0), 0u);
  Bytes data;
  // Takes the first of the two stalls set up above. The log writes the endpoint in decimal, so
  // 0x82 appears there as 130, and the stall as status 3.
  EXPECT_EQ(host.BulkIn(std::stoull(session), 0x82, 64, data), TransferStatus::Stall);
  EXPECT_NE(RunControlCommand(host, "log", quit).find("bulk-in ep=130 len=64 status=3"), std::string::npos);
  EXPECT_EQ(RunControlCommand(host, "pull " + session, quit), "ok");
  // The session ended with the first pull, so its number is no longer known.
  EXPECT_EQ(RunControlCommand(host, "pull " + session, quit).rfind("error", 0), 0u);
  EXPECT_EQ(RunControlCommand(host, "plug hid /nonexistent/script", quit).rfind("error", 0), 0u);
  EXPECT_EQ(RunControlCommand(host, "dance", quit).rfind("error", 0), 0u);
  EXPECT_FALSE(quit);
  EXPECT_EQ(RunControlCommand(host, "quit", quit), "ok");
  EXPECT_TRUE(quit);
}

TEST(ScriptedCardTest, ScriptRules) {
  ScriptedCard card;
  // A command takes the first rule that fits its leading bytes and is not used up: `times=1`
  // spends the first 00A4 rule, so the second select reaches the next one.
  ASSERT_TRUE(card.LoadScript("# token\n00A4 => 6A82 times=1\n00A4 => 9000\n0020 => 63C2 busy=2\n80CA => echo limit=2\n"));
  const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00}, verify[] = {0x00, 0x20, 0x00, 0x01}, get[] = {0x80, 0xCA, 1, 2, 3};
  EXPECT_EQ(card.Process(select).answer, (Bytes{0x6A, 0x82}));
  EXPECT_EQ(card.Process(select).answer, (Bytes{0x90, 0x00}));
  // `busy=2` covers this call and one poll; the second poll brings the answer.
  EXPECT_TRUE(card.Process(verify).busy);
  EXPECT_TRUE(card.Poll().busy);
  EXPECT_EQ(card.Poll().answer, (Bytes{0x63, 0xC2}));
  // The echo starts after the two matched bytes, and the limit cuts 1, 2, 3 to 1, 2.
  EXPECT_EQ(card.Process(get).answer, (Bytes{1, 2, 0x90, 0x00}));
  const uint8_t unknown[] = {0xB0, 0x00};
  EXPECT_EQ(card.Process(unknown).answer, (Bytes{0x6D, 0x00}));
  for (const char *bad : {"00A4 => 9", "zz => 9000", "00A4 9000", "00A4 => 9000 busy=x"})
    EXPECT_FALSE(ScriptedCard().LoadScript(bad)) << bad;
}

}  // namespace
}  // namespace talv::usbhost
