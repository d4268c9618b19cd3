/*
 * Drives the DrvPcsc entry points over a virtual USB bus and checks both what the caller gets and
 * which bulk messages went out. A test plugs in an emulated CCID interface with a scripted card
 * behind it, or a raw interface whose answers are queued by hand, then initialises the driver,
 * connects and sends APDUs on the handle. The host's transfer log and the card's command list are
 * the two witnesses: the first counts messages on the wire, the second counts commands that were
 * run. Time limits are read from the fixture's clock.
 */
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/usb/usb_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;

// Builds a reader's answer: the ten header bytes of a CCID data block, then the data. The length
// is low byte first, and only its lower two bytes are filled, which is enough for the 4,000 bytes
// used here. DataBlock(0, 0, 0, 90 00) gives 80 02 00 00 00 00 00 00 00 00 90 00.
Bytes DataBlock(uint8_t seq, uint8_t status, uint8_t chain, const Bytes &data) {
  const uint8_t header[] = {0x80, uint8_t(data.size()), uint8_t(data.size() >> 8), 0, 0, 0, seq, status, 0, chain};
  Bytes m(sizeof header + data.size());
  std::copy(data.begin(), data.end(), std::copy(std::begin(header), std::end(header), m.begin()));
  return m;
}

class CcidTransportTest : public VirtualBusTest {
 protected:
  // Order matters: the interface is plugged in before the driver is initialised, and only then is
  // a handle opened. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  u64 PlugAndConnect(std::shared_ptr<VirtualInterface> interface, InterfaceDescriptor d = CcidInterfaceDescriptor(0)) {
    Plug({{d, std::move(interface)}});
    EXPECT_EQ(DrvPcscInit(), 0u);
    return Connect(DrvPcscList, DrvPcscConnect, TOKEN_TYPE_FAT);
  }
  std::shared_ptr<ScriptedCard> EchoCard() {
    auto card = std::make_shared<ScriptedCard>();
    card->AddEcho();
    return card;
  }
  // The driver call has no argument for the room in resp: len goes in as 0 and only comes back as
  // the size. The buffer is therefore made 4,112 bytes large first and cut afterwards. The status
  // word is in the return code, not in resp.
  u32 Send(u64 handle, const Bytes &apdu, Bytes &resp) {
    resp.assign(4112, 0);
    u32 len = 0;
    u32 rc = DrvPcscSendApdu(handle, 0, apdu.data(), u32(apdu.size()), resp.data(), &len);
    resp.resize(len);
    return rc;
  }
  // The payloads in the order sent, so index 0 is the command and whatever follows is what the
  // driver added on its own.
  std::vector<Bytes> BulkOut() {
    std::vector<Bytes> out;
    for (const auto &r : host_.Log())
      if (r.kind == TransferKind::BulkOut) out.push_back(r.data);
    return out;
  }
};

TEST_F(CcidTransportTest, ApduRoundTrips) {
  auto card = EchoCard();
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  // 255 and 270 lie on either side of what a one-byte length can express, and 4,000 spans many USB
  // packets.
  for (size_t size : {5, 255, 270, 4000}) {
    Bytes apdu = Pattern(size), resp;
    ASSERT_EQ(Send(handle, apdu, resp), 0u) << size;
    EXPECT_EQ(card->Commands().back(), apdu);
    EXPECT_EQ(resp, apdu) << size;
  }
  EXPECT_EQ(host_.CountTransfers(TransferKind::BulkOut), 4u) << "one message per APDU";
}

TEST_F(CcidTransportTest, ChainedAnswerIsAssembledWithContinuationRequests) {
  auto card = EchoCard();
  u64 handle = PlugAndConnect(MakeCcidInterface(card, CcidOptions{120, 0}));
  Bytes apdu = Pattern(298), resp;  // 300-byte answer: parts of 120, 120, 60 (chain 1, 3, 2)
  ASSERT_EQ(Send(handle, apdu, resp), 0u);
  EXPECT_EQ(resp, apdu);
  auto out = BulkOut();
  ASSERT_EQ(out.size(), 3u);
  for (int i = 1; i <= 2; ++i) {
    // Each continuation is an empty 0x6F message whose level parameter 0x0010 asks for the next
    // part. The sequence number goes on from the command's 0 to 1 and 2.
    EXPECT_EQ(out[i], (Bytes{0x6F, 0, 0, 0, 0, 0, uint8_t(i), 0, 0x10, 0x00})) << "continuation " << i;
  }
}

TEST_F(CcidTransportTest, TimeExtensionsAreReadThroughWithoutRequests) {
  auto card = EchoCard();
  u64 handle = PlugAndConnect(MakeCcidInterface(card, CcidOptions{0, 3}));
  Bytes apdu = Pattern(20), resp;
  ASSERT_EQ(Send(handle, apdu, resp), 0u);
  EXPECT_EQ(resp, apdu);
  EXPECT_EQ(host_.CountTransfers(TransferKind::BulkOut), 1u);
  // Three extensions and the answer make four reads. A time extension needs no reply, so the
  // command remains the only write.
  EXPECT_EQ(host_.CountTransfers(TransferKind::BulkIn), 4u);
}

TEST_F(CcidTransportTest, BusyTokenIsAskedWithGetResponse) {
  auto card = std::make_shared<ScriptedCard>();
  // The card stays busy for three rounds, hence the command and three GET RESPONSE messages. The
  // comparison below skips the ten-byte CCID header.
  card->AddRule({Hex("0020"), Hex("77 9000"), 3});
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  Bytes resp;
  ASSERT_EQ(Send(handle, Hex("0020000100"), resp), 0u);
  EXPECT_EQ(resp, Hex("77"));
  auto out = BulkOut();
  ASSERT_EQ(out.size(), 4u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(Bytes(out[i].begin() + 10, out[i].end()), Hex("00C0000000"));
}

TEST_F(CcidTransportTest, WaitCommandEndsAtItsLimit) {
  auto card = std::make_shared<ScriptedCard>();
  // So many busy rounds that the card cannot finish first, and the driver's own limit has to end
  // the exchange.
  card->AddRule({Hex("0020"), Hex("9000"), 1000000});
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("0020000100"), resp), DRV_ERR_BUSY_TOO_LONG) << "ordinary limit";
  u64 before = clock_.TickMilliseconds();
  // The wait command carries its limit low byte first: 14 05 00 00 is 0x0514, 1,300 ms. The clock
  // is read after the ordinary command, so the time that one took is not counted.
  EXPECT_EQ(Send(handle, Hex("FFFFFFFF 14050000"), resp), DRV_ERR_BUSY_TOO_LONG);
  EXPECT_GE(clock_.TickMilliseconds() - before, 1300u);
}

TEST_F(CcidTransportTest, ResetPowersTheCardOn) {
  auto card = std::make_shared<ScriptedCard>(Hex("3B 8F 80 01"));
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  u8 atr[64];
  u32 atrLen = sizeof atr;
  ASSERT_EQ(DrvPcscReset(handle, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), Hex("3B 8F 80 01"));
  // 0x62 is the CCID power-on message, with the power selection in byte 7. It is the first message
  // of all, so connecting alone sends nothing on the bulk pipe.
  EXPECT_EQ(BulkOut().at(0), (Bytes{0x62, 0, 0, 0, 0, 0, 0, 0x01, 0, 0}));
}

TEST_F(CcidTransportTest, CommandSizeLimit) {
  auto card = EchoCard();
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  Bytes resp;
  // With the ten-byte header, 4,102 bytes make a message of exactly 4,112. One byte more is
  // refused before any transfer, which the cleared log shows.
  EXPECT_EQ(Send(handle, Pattern(4102), resp), DRV_ERR_TRANSFER) << "sent; its 4,104-byte echo is too long";
  host_.ClearLog();
  EXPECT_EQ(Send(handle, Pattern(4103), resp), DRV_ERR_WRITE);
  EXPECT_EQ(host_.CountTransfers(TransferKind::BulkOut), 0u);
}

TEST_F(CcidTransportTest, MalformedReaderMessages) {
  // Each case lists what the reader sends, in order. In the last one sequence number 7 does not
  // belong to the command's 0, so that message is skipped and the next one read; its 6A82 must not
  // be taken for the result.
  struct Case {
    const char *name;
    std::vector<Bytes> messages;
    u32 rc;
  } cases[] = {
      {"command failed", {DataBlock(0, 0x40, 0, {})}, DRV_ERR_TRANSFER},
      {"undefined status", {DataBlock(0, 0xC0, 0, Hex("9000"))}, DRV_ERR_TRANSFER},
      {"length disagrees", {[] { Bytes m = DataBlock(0, 0, 0, Hex("9000")); m[1] = 9; return m; }()}, DRV_ERR_TRANSFER},
      {"wrong message type", {[] { Bytes m = DataBlock(0, 0, 0, Hex("9000")); m[0] = 0x81; return m; }()}, DRV_ERR_TRANSFER},
      {"shorter than a header", {Hex("80 00 00 00")}, DRV_ERR_TRANSFER},
      {"one byte of answer", {DataBlock(0, 0, 0, Hex("90"))}, DRV_ERR_TRANSFER},
      {"chained beyond 4,112 bytes",
       {DataBlock(0, 0, 1, Pattern(4000)), DataBlock(1, 0, 3, Pattern(4000))}, DRV_ERR_TRANSFER},
      {"stale answer dropped", {DataBlock(7, 0, 0, Hex("6A82")), DataBlock(0, 0, 0, Hex("AB 9000"))}, 0},
  };
  for (const auto &c : cases) {
    // A new bus and handle for each case, so that the sequence numbers start again at the 0 the
    // messages are built with.
    ResetBus();
    auto raw = std::make_shared<RawInterface>();
    u64 handle = PlugAndConnect(raw);
    for (const auto &m : c.messages) raw->QueueIn(m);
    Bytes resp;
    EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), c.rc) << c.name;
    // On failure the length stays 0, so the caller gets no part of a broken answer, not even the
    // 4,000 good bytes of the chained case.
    if (c.rc != 0) {
      EXPECT_TRUE(resp.empty()) << c.name;
    }
  }
}

// The token ran the command but its answer was lost: the command is not sent again.
TEST_F(CcidTransportTest, LostAnswerIsNotAnsweredByResending) {
  auto card = EchoCard();
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  host_.InjectFault({Fault::Effect::Timeout, TransferKind::BulkIn, 0, 0, -1});
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("0020000108 3132333435363738"), resp), DRV_ERR_READ);
  EXPECT_EQ(card->Commands().size(), 1u);
  // The read is tried four times and the write once. 0020 is VERIFY, and a repeat could cost the
  // user a second PIN try.
  EXPECT_EQ(host_.CountTransfers(TransferKind::BulkIn), 4u);
}

TEST_F(CcidTransportTest, FailedSendIsTriedAgain) {
  auto card = EchoCard();
  u64 handle = PlugAndConnect(MakeCcidInterface(card));
  // Two failed writes are overcome, four are not. Unlike a lost answer this may be repeated, since
  // the card has not seen the command; its list shows it once.
  host_.InjectFault({Fault::Effect::Io, TransferKind::BulkOut, 0, 0, 2});
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("00A4000002 3F00"), resp), 0u);
  EXPECT_EQ(card->Commands().size(), 1u);
  host_.InjectFault({Fault::Effect::Io, TransferKind::BulkOut, 0, 0, 4});
  EXPECT_EQ(Send(handle, Hex("00A4000002 3F00"), resp), DRV_ERR_WRITE);
}

TEST_F(CcidTransportTest, InterfaceWithoutBulkPairCannotBeClaimed) {
  // Endpoint 0x82 is a bulk IN endpoint, and there is no OUT beside it. Connecting does not
  // notice; the first command does, when it claims the interface.
  InterfaceDescriptor onlyIn{0, kClassCcid, 0, 0, {{0x82, 2, 64}}};
  u64 handle = PlugAndConnect(MakeCcidInterface(EchoCard()), onlyIn);
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_CLAIM);
}

TEST_F(CcidTransportTest, InterfaceClaimedByAnotherProcessIsBusy) {
  uint64_t session = Plug({{CcidInterfaceDescriptor(0), MakeCcidInterface(EchoCard())}});
  ASSERT_EQ(DrvPcscInit(), 0u);
  u64 handle = Connect(DrvPcscList, DrvPcscConnect, TOKEN_TYPE_FAT);
  // A second backend on the same bus plays the other process. Its claim succeeds although the
  // driver is already connected, so a connection alone does not hold the interface.
  auto other = talv::usb::CreateVirtualBusBackend(socket_);
  auto otherHandle = other->Open(session);
  ASSERT_EQ(otherHandle->Claim(0), talv::usb::UsbStatus::Ok);
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_CLAIM);
  otherHandle->Release(0);
  // The failed claim is not remembered: the same handle works as soon as the interface is free.
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), 0u);
}

}  // namespace
}  // namespace talv::testing
