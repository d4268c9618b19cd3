// The Fat token plugged into the emulator host: HID feature reports, CCID messages and mass-storage commands
// reach the card through the host's framing adapters, and a button wait looks on each transport the way the
// library's transports expect.
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/control.h"
#include "sim/usbhost/usb_host.h"
#include "tests/sim/fatcard/test_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;
using talv::usbhost::SetupPacket;
using talv::usbhost::TransferStatus;

// A plain ZOzuv frame of a short payload (at most 269 bytes).
Bytes hidFrame(uint8_t type, ByteView payload) {
    // Rounds the 3-byte header plus payload up to whole 8-byte units. A 9-byte command needs 12
    // bytes, so f = 16 and the frame starts with 02 (units) and 04 (filler bytes).
    size_t f = (payload.size() + 3 + 7) / 8 * 8;
    Bytes frame{uint8_t(f / 8), uint8_t(f - payload.size() - 3), type};
    append(frame, payload);
    frame.resize(f, 0);
    return frame;
}

// A CCID transfer-block message: type 6F, the payload length little-endian at 1 to 4, and zeros
// for the slot, the sequence number and the rest of the 10-byte header.
Bytes ccidXfr(ByteView apdu) {
    Bytes m{0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    setLe32(m.data() + 1, uint32_t(apdu.size()));
    append(m, apdu);
    return m;
}

// The 31-byte wrapper of the USB bulk-only transport: signature, tag, little-endian transfer
// length at 8, direction flags at 12 (80 is device to host) and the command block from 15. The
// APDU length inside the command block is big-endian, unlike the transfer length.
Bytes commandBlockWrapper(uint8_t operation, uint32_t transfer, uint8_t flags, uint16_t apduLength) {
    Bytes w{'U', 'S', 'B', 'C', 0x11, 0x22, 0x33, 0x44};
    w.resize(31, 0);
    setLe32(w.data() + 8, transfer);
    w[12] = flags;
    w[14] = 16;
    // The escape ends at FF because Q is not a hex digit, so exactly six bytes are copied, without
    // the terminating zero.
    std::memcpy(w.data() + 15, "\xFFQEKEY", 6);
    w[21] = operation;
    w[22] = uint8_t(apduLength >> 8);
    w[23] = uint8_t(apduLength);
    return w;
}

struct FatCardUsbTokenTest : ::testing::Test {
    void SetUp() override { plug("hid+ccid"); }
    void plug(const std::string& interfaces) {
        // Session 0 means nothing is plugged yet. A second call replaces the device but hands the
        // same card to the new one, so the card object outlives the change of interfaces.
        if (session) usb.Pull(session);
        std::string error;
        auto device = makeFatTokenDevice(card, interfaces, &error);
        ASSERT_TRUE(device) << error;
        session = usb.Plug(std::move(*device));
        card->button().setMode(Button::Mode::Manual);
    }

    // Sends a frame as a feature report and reads one back. The low byte of the request's value is
    // the frame's unit count, so a 16-byte frame uses 0x0302. An empty frame skips the sending,
    // which is how the tests poll.
    Bytes hidExchange(const Bytes& frame) {
        Bytes out = frame;
        if (!frame.empty()) {
            EXPECT_EQ(usb.Control(session, SetupPacket{0x21, 0x09, uint16_t(0x0300 | frame[0]), 0, uint16_t(frame.size())}, out),
                      TransferStatus::Ok);
        }
        Bytes in;
        EXPECT_EQ(usb.Control(session, SetupPacket{0xA1, 0x01, 0x0333, 0, 3344}, in), TransferStatus::Ok);
        return in;
    }

    // One write followed by one read; the expectations stay inside the helper, so a failed
    // transfer is reported even where the caller looks at the last two bytes alone.
    Bytes bulk(const Bytes& out) {
        EXPECT_EQ(usb.BulkOut(session, 0x01, out), TransferStatus::Ok);
        Bytes in;
        EXPECT_EQ(usb.BulkIn(session, 0x82, 4112, in), TransferStatus::Ok);
        return in;
    }

    std::shared_ptr<FatCard> card = std::make_shared<FatCard>(testing::sharedReady());
    talv::usbhost::UsbHost usb;
    uint64_t session = 0;
};

TEST_F(FatCardUsbTokenTest, PlugsAsTheShippedToken) {
    auto devices = usb.Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].descriptor.vendorId, 0x3C71);
    EXPECT_EQ(devices[0].descriptor.productId, 0xD080);
    EXPECT_EQ(devices[0].descriptor.interfaces.size(), 2u);
    std::string error;
    // The refused lists are, in turn, all three interfaces at once, an unknown name, a repeated
    // name and an empty list.
    EXPECT_FALSE(makeFatTokenDevice(card, "hid+ccid+fatscsi", &error));
    EXPECT_FALSE(makeFatTokenDevice(card, "hid+floppy", &error));
    EXPECT_FALSE(makeFatTokenDevice(card, "hid+hid", &error));
    EXPECT_FALSE(makeFatTokenDevice(card, "", &error));
}

TEST_F(FatCardUsbTokenTest, HidWrappedCommandWaitsForTheButton) {
    // Two units are 16 bytes: the 3-byte header, 6 bytes of data and status, and 7 filler bytes,
    // which the second byte counts.
    EXPECT_EQ(toHex(hidExchange(hidFrame(0x04, hex("80330000" "04BD020201")))), "0207" "04" "BD0202059000" "00000000000000");

    testing::TestHost host(*card);
    ASSERT_TRUE(host.agree());
    Bytes first = hidExchange(hidFrame(0x04, host.wrap(hex("80330000" "03E00100"))));
    ASSERT_EQ(first[2], 0x04);
    // The payload runs from byte 3 to the frame size less the filler: a frame starting 02 07 ends
    // its payload at 16 - 7 = 9. Any filler left on would break unwrap's whole-block check.
    auto waiting = host.unwrap(Bytes(first.begin() + 3, first.begin() + long(8 * first[0] - first[1])));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->sw, 0x908E);

    // The wait command sends nothing: each read is a busy status frame until the user presses.
    EXPECT_EQ(toHex(hidExchange({})), "0100000000031460");
    // A second identical read shows that polling neither uses up the pending request nor decides
    // it.
    EXPECT_EQ(toHex(hidExchange({})), "0100000000031460");
    EXPECT_EQ(runFatControl(*card, "button press"), "ok");
    // The answer is waiting: the host fetches it with a plain GET RESPONSE frame.
    EXPECT_EQ(toHex(hidExchange({})), "01000000000000C0");
    // The answer is still wrapped under the session of the command that asked for the button, so
    // the host has to open it with the same key.
    Bytes done = hidExchange(hex("01000400C0000000"));
    ASSERT_EQ(done[2], 0x04);
    auto inner = host.unwrap(Bytes(done.begin() + 3, done.begin() + long(8 * done[0] - done[1])));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->sw, sw::Ok);
    EXPECT_EQ(card->state().softwareSetting, 0);
    // Nothing asked: the host reads a status frame that ends with code FE.
    EXPECT_EQ(toHex(hidExchange({})), "010000000000FE00");
}

TEST_F(FatCardUsbTokenTest, CcidPollsWithGetResponseWhileTheUserDecides) {
    Bytes first = bulk(ccidXfr(hex("80330000" "03E00100")));
    // The card's status word closes the CCID message, so the last two bytes are enough and the
    // 10-byte header can be ignored.
    EXPECT_EQ(toHex(ByteView(first).last(2)), "908E");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(toHex(ByteView(bulk(ccidXfr(hex("00C0000000")))).last(2)), "9060");
    EXPECT_EQ(runFatControl(*card, "button refuse"), "ok");
    EXPECT_EQ(toHex(ByteView(bulk(ccidXfr(hex("00C0000000")))).last(2)), "6FF8");
    // The refused command asked for 0; the setting is still 1, so nothing was applied before the
    // user's decision.
    EXPECT_EQ(card->state().softwareSetting, 1);
}

// Every exchange is a wrapper, a data stage and a 13-byte status. The status has to be read before
// the next wrapper goes out, which is why both helpers fetch it.
TEST_F(FatCardUsbTokenTest, MassStorageReceivesBusyFramesUntilPressed) {
    plug("fatscsi");
    auto send = [&](const Bytes& apdu) {
        EXPECT_EQ(usb.BulkOut(session, 0x01, commandBlockWrapper(0x04, uint32_t(apdu.size()), 0x00, uint16_t(apdu.size()))),
                  TransferStatus::Ok);
        EXPECT_EQ(usb.BulkOut(session, 0x01, apdu), TransferStatus::Ok);
        Bytes status;
        usb.BulkIn(session, 0x82, 13, status);
        EXPECT_EQ(status.size(), 13u);
    };
    auto receive = [&] {
        EXPECT_EQ(usb.BulkOut(session, 0x01, commandBlockWrapper(0xC0, 0x1000, 0x80, 0x1000)), TransferStatus::Ok);
        // The host asks for up to 0x1000 bytes and takes the shorter data the token has; the
        // status comes in a read of its own.
        Bytes data, status;
        usb.BulkIn(session, 0x82, 0x1000, data);
        usb.BulkIn(session, 0x82, 13, status);
        EXPECT_EQ(status.size(), 13u);
        return data;
    };
    send(hex("80330000" "03E00100"));
    // An answer starts with a big-endian length that counts the status word: 0002 for a bare 908E.
    EXPECT_EQ(toHex(receive()), "0002908E");
    // A busy frame has no length in front: its first 8 bytes are the status frame the HID test
    // reads, followed by two zeros.
    EXPECT_EQ(toHex(receive()), "01000000000314600000");
    runFatControl(*card, "button press");
    EXPECT_EQ(toHex(receive()), "00029000");
    send(hex("0084000008"));
    Bytes challenge = receive();
    // 10 is the 8-byte challenge plus the status word.
    EXPECT_EQ(be16(challenge, 0), 10u);
}

TEST(FatCardHostCommands, PlugFromAStateFileAndDriveTheButton) {
    // The process id keeps test processes running at the same time from sharing one state file.
    std::string path = ::testing::TempDir() + "fat-host-state-" + std::to_string(::getpid());
    ASSERT_TRUE(testing::sharedReady().save(path));
    talv::usbhost::UsbHost usb;
    // The fat commands have to be registered before RunControlCommand is given one.
    registerFatTokenCommands();
    bool quit = false;
    std::string plugged = talv::usbhost::RunControlCommand(usb, "fat plug " + path + " hid+ccid", quit);
    ASSERT_EQ(plugged.substr(0, 3), "ok ");
    // The reply is "ok " and the session number, so the number starts at index 3; the later
    // commands address the token by it.
    std::string session = plugged.substr(3);
    EXPECT_EQ(usb.Devices().size(), 1u);
    EXPECT_EQ(talv::usbhost::RunControlCommand(usb, "fat " + session + " button stay-busy", quit), "ok");
    EXPECT_EQ(talv::usbhost::RunControlCommand(usb, "fat 12345 button press", quit), "error no Fat token 12345");
    EXPECT_EQ(talv::usbhost::RunControlCommand(usb, "fat plug /nonexistent", quit).substr(0, 5), "error");
    EXPECT_EQ(talv::usbhost::RunControlCommand(usb, "fat", quit).substr(0, 5), "error");
    std::remove(path.c_str());
}

TEST(FatCardFatControl, Commands) {
    FatCard card{testing::sharedBlank()};
    struct Case { const char* line; const char* answer; };
    // The cases run in order on one card: the fault set up here is removed by clear-faults before
    // the command below is sent.
    const Case cases[] = {
        {"button script busy 2 press; refuse", "ok"}, {"button script wiggle", "error bad button script"},
        {"button wiggle", "error unknown button action wiggle"}, {"button auto", "ok"},
        {"fault 80B0 6FF2 2", "ok"}, {"fault zz 6FF2", "error usage: fault <prefix hex> <status hex> [n]"},
        {"clear-faults", "ok"}, {"power-cycle", "ok"}, {"save /nonexistent/dir/state", "error cannot write /nonexistent/dir/state"},
        {"dance", "error unknown command dance"},
    };
    for (const Case& c : cases) EXPECT_EQ(runFatControl(card, c.line), c.answer) << c.line;
    card.transmit(hex("8082000108" "0011223344556677"));
    // The log keeps the 5-byte header and the status; the 8 data bytes do not appear.
    EXPECT_EQ(runFatControl(card, "log"), "ok\nplain 8082000108 -> 6985");  // PIN data stays out of the log
}

}  // namespace
}  // namespace sim::fatcard
