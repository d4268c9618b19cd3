/*
 * Runs the SCSI transport's public calls against simulated mass-storage tokens and checks both
 * directions of the traffic. Round trips and resets use a scripted card behind a complete FAT or
 * GM interface, while malformed answers, status bytes and exact command blocks need the raw
 * bulk-only token. That raw token is a small state machine: a command wrapper comes in, then an
 * optional data phase, then a status wrapper goes out. A test plugs the interface in, connects,
 * sends an APDU and compares the return code and the data. The raw token's record of command
 * blocks then shows what the driver really sent.
 */
#include <cstring>

#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/usb/usb_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;

// A bulk-only token whose data-in answers and status bytes a test scripts; it keeps every command block.
class RawBulkOnly : public VirtualInterface {
 public:
  // One entry serves one data-in phase, in queue order. Its status byte goes out in the status
  // wrapper that follows, so an entry with intact data can still report a failed command.
  void QueueAnswer(Bytes data, uint8_t status = 0) {
    std::lock_guard lock(mutex_);
    answers_.push_back({std::move(data), status});
  }
  std::vector<Bytes> Cdbs() const {
    std::lock_guard lock(mutex_);
    return cdbs_;
  }
  int resets = 0;

  TransferStatus BulkOut(uint8_t, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // This transfer is the data phase of the previous host-to-device command. Its content is
    // dropped, and only now does a status wrapper become due.
    if (expectData_) {
      expectData_ = false;
      csw_ = true;
      return TransferStatus::Ok;
    }
    // A bulk-only command wrapper is exactly 31 bytes: 15 bytes of header and 16 of command block.
    // Any other size is stalled and not recorded.
    if (data.size() != 31) return TransferStatus::Stall;
    std::memcpy(tag_, data.data() + 4, 4);
    cdbs_.emplace_back(data.begin() + 15, data.end());
    // The transfer length is little-endian, so 2C 01 00 00 gives 0x12C, which is 300. The cast
    // keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
    uint32_t length = data[8] | data[9] << 8 | data[10] << 16 | uint32_t(data[11]) << 24;
    toHost_ = (data[12] & 0x80) != 0;
    expectData_ = length != 0 && !toHost_;
    status_ = 0;
    // The status is due at once only when no data phase follows. Otherwise the data transfer, in
    // either direction, sets this flag.
    csw_ = !expectData_ && !toHost_;
    return TransferStatus::Ok;
  }
  TransferStatus BulkIn(uint8_t, uint32_t, Bytes &data) override {
    std::lock_guard lock(mutex_);
    // A data-in command takes two reads: the first yields the queued answer, the second the status
    // wrapper. With nothing queued the first read times out, yet the status stays due for the next
    // one.
    if (toHost_) {
      toHost_ = false;
      csw_ = true;
      if (answers_.empty()) return TransferStatus::Timeout;
      data = std::move(answers_.front().first);
      status_ = answers_.front().second;
      answers_.pop_front();
      return TransferStatus::Ok;
    }
    if (!csw_) return TransferStatus::Timeout;
    csw_ = false;
    // The 13-byte status wrapper repeats the tag of the last command, which lets the host match
    // the two. The residue is always zero here, even when the answer is shorter than the length
    // asked for.
    data = {'U', 'S', 'B', 'S', tag_[0], tag_[1], tag_[2], tag_[3], 0, 0, 0, 0, status_};
    return TransferStatus::Ok;
  }
  TransferStatus OtherControl(const SetupPacket &setup, Bytes &) override {
    // Request 0xFF is the mass-storage reset of the bulk-only protocol, the first step of reset
    // recovery.
    if (setup.request == 0xFF) ++resets;
    return TransferStatus::Ok;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<Bytes, uint8_t>> answers_;
  std::vector<Bytes> cdbs_;
  uint8_t tag_[4] = {};
  bool expectData_ = false, toHost_ = false, csw_ = false;
  uint8_t status_ = 0;
};

class ScsiTransportTest : public VirtualBusTest {
 protected:
  u64 PlugAndConnect(std::shared_ptr<VirtualInterface> interface, u32 tokenType = TOKEN_TYPE_FAT) {
    Plug({{MassStorageInterfaceDescriptor(0), std::move(interface)}});
    // A non-fatal check, because the fatal assertions of GoogleTest work only in functions that
    // return void.
    EXPECT_EQ(DrvScsiInit(), 0u);
    return Connect(DrvScsiList, DrvScsiConnect, tokenType);
  }
  u32 Send(u64 handle, const Bytes &apdu, Bytes &resp) {
    // The room is made large in advance, since len starts at 0 and declares none. Cutting resp to
    // the reported length keeps data that comes with an error status, such as AABB before 6A82.
    resp.assign(65536, 0);
    u32 len = 0;
    u32 rc = DrvScsiSendApdu(handle, 0, apdu.data(), u32(apdu.size()), resp.data(), &len);
    resp.resize(len);
    return rc;
  }
};

TEST_F(ScsiTransportTest, ApduRoundTripsInBothFramings) {
  for (u32 type : {TOKEN_TYPE_FAT, TOKEN_TYPE_GM}) {
    ResetBus();
    auto card = std::make_shared<ScriptedCard>();
    card->AddEcho();
    u64 handle = PlugAndConnect(type == TOKEN_TYPE_FAT ? MakeFatScsiInterface(card) : MakeGmScsiInterface(card), type);
    // The sizes lie on both sides of what a one-byte length can hold. The largest echo, 4000 bytes
    // plus length and status word, makes 4004 in the FAT framing and still fits the 4096 it asks
    // for.
    for (size_t size : {5, 255, 270, 4000}) {
      Bytes apdu = Pattern(size), resp;
      ASSERT_EQ(Send(handle, apdu, resp), 0u) << type << " " << size;
      EXPECT_EQ(card->Commands().back(), apdu);
      EXPECT_EQ(resp, apdu);
    }
  }
}

TEST_F(ScsiTransportTest, FatCommandBlocks) {
  auto raw = std::make_shared<RawBulkOnly>();
  u64 handle = PlugAndConnect(raw);
  raw->QueueAnswer(Hex("0002 9000"));
  Bytes resp;
  ASSERT_EQ(Send(handle, Pattern(300), resp), 0u);
  auto cdbs = raw->Cdbs();
  ASSERT_EQ(cdbs.size(), 2u);
  // The APDU length is big-endian in bytes 7 and 8, so 300 becomes 01 2C. The block that fetches
  // the answer differs in byte 6 and asks for 0x1000 bytes.
  EXPECT_EQ(cdbs[0], Hex("FF 51454B4559 04 012C 00000000000000"));
  EXPECT_EQ(cdbs[1], Hex("FF 51454B4559 C0 1000 00000000000000"));
}

// A FAT answer starts with a big-endian length that counts the data and the status word: 0004 AABB
// 9000 yields AABB. A status other than 9000 is added to 0xE0610000, so 6A82 returns 0xE0616A82.
// The ten-byte answers carry a state instead of card data. Bad lengths are queued four times so
// that repeated reads keep meeting the same fault.
TEST_F(ScsiTransportTest, FatAnswers) {
  struct Case {
    const char *name;
    std::vector<Bytes> answers;
    u32 rc;
    const char *data;
  } cases[] = {
      {"data and status", {Hex("0004 AABB 9000")}, 0, "AABB"},
      {"status word only", {Hex("0002 6A82")}, 0xE0616A82, ""},
      {"a few padding bytes", {Hex("0004 AABB 9000 000000")}, 0, "AABB"},
      {"bare 6FFB", {Hex("6FFB")}, 0xE0616FFB, ""},
      {"busy, then the answer", {Hex("01 00 00 00 00 03 02 60 00 00"), Hex("0002 9000")}, 0, ""},
      {"finished with a code", {Hex("01 00 00 00 00 00 21 00 00 00")}, 0xE0619021, ""},
      {"unknown state is no success", {Hex("01 00 00 00 00 00 00 33 00 00")}, DRV_ERR_FRAMING, ""},
      {"length below the status word", {Hex("0001 90"), Hex("0001 90"), Hex("0001 90"), Hex("0001 90")}, DRV_ERR_FRAMING, ""},
      {"length beyond what arrived",
       {Hex("0010 AABB 9000"), Hex("0010 AABB 9000"), Hex("0010 AABB 9000"), Hex("0010 AABB 9000")}, DRV_ERR_FRAMING, ""},
      {"padded by 12 bytes: read again, never sent again",
       {Hex("0004 AABB 9000 000000000000000000000000"), Hex("0004 AABB 9000 000000000000000000000000"),
        Hex("0004 AABB 9000 000000000000000000000000"), Hex("0004 AABB 9000 000000000000000000000000")},
       DRV_ERR_FRAMING, ""},
      {"cut answer read again", {Hex("0010 AABB"), Hex("0004 CCDD 9000")}, 0, "CCDD"},
      {"one byte", {Hex("90")}, DRV_ERR_FRAMING, ""},
  };
  for (const auto &c : cases) {
    ResetBus();
    auto raw = std::make_shared<RawBulkOnly>();
    u64 handle = PlugAndConnect(raw);
    for (const auto &a : c.answers) raw->QueueAnswer(a);
    Bytes resp;
    EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), c.rc) << c.name;
    EXPECT_EQ(resp, Hex(c.data)) << c.name;
    size_t sends = 0;
    // Byte 6 is 04 in the block that sends an APDU and C0 in the one that reads the answer. Only
    // reads may be repeated, because a second send could make the card carry out the command
    // twice.
    for (const auto &cdb : raw->Cdbs()) sends += cdb[6] == 0x04;
    EXPECT_EQ(sends, 1u) << c.name << ": the APDU went out once";
  }
}

TEST_F(ScsiTransportTest, StatusWrapperIsChecked) {
  auto raw = std::make_shared<RawBulkOnly>();
  u64 handle = PlugAndConnect(raw);
  // The data alone would pass as success, so the error can come only from the status byte.
  for (int i = 0; i < 4; ++i) raw->QueueAnswer(Hex("0002 9000"), 1);  // command failed
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_FRAMING);
  ResetBus();
  raw = std::make_shared<RawBulkOnly>();
  handle = PlugAndConnect(raw);
  for (int i = 0; i < 4; ++i) raw->QueueAnswer(Hex("0002 9000"), 2);  // phase error: reset recovery
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_FRAMING);
  // Each of the four attempts ends in a phase error and needs its own reset before the next one.
  EXPECT_EQ(raw->resets, 4);
}

// The GM framing puts 0x12 before the length. The refused answers each break one rule: 0003
// promises three bytes where two follow, 13 is the wrong first byte, and 0001 cannot hold a status
// word.
TEST_F(ScsiTransportTest, GmAnswers) {
  struct Case {
    const char *answer;
    u32 rc;
    const char *data;
  } cases[] = {
      {"12 0002 9000", 0, ""},
      {"12 0004 AABB 6A82", 0xE0616A82, "AABB"},
      {"12 0003 9000", DRV_ERR_FRAMING, ""},
      {"13 0002 9000", DRV_ERR_FRAMING, ""},
      {"12 0001 90", DRV_ERR_FRAMING, ""},
  };
  for (const auto &c : cases) {
    ResetBus();
    auto raw = std::make_shared<RawBulkOnly>();
    u64 handle = PlugAndConnect(raw, TOKEN_TYPE_GM);
    raw->QueueAnswer(Hex(c.answer));
    Bytes resp;
    EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), c.rc) << c.answer;
    EXPECT_EQ(resp, Hex(c.data)) << c.answer;
    EXPECT_EQ(raw->Cdbs()[0], Hex("FE 01 474D43415049444653 0000000000"));
  }
}

TEST_F(ScsiTransportTest, ResetInBothFramingsAndBootLoaderUnsupported) {
  auto card = std::make_shared<ScriptedCard>(Hex("3B 02 14 50"));
  u64 handle = PlugAndConnect(MakeFatScsiInterface(card));
  u8 atr[64];
  u32 atrLen = sizeof atr;
  ASSERT_EQ(DrvScsiReset(handle, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), Hex("3B 02 14 50"));

  ResetBus();
  handle = PlugAndConnect(MakeGmScsiInterface(card), TOKEN_TYPE_GM);
  // The first reset replaced atrLen with the length of its answer, 4, so the full room has to be
  // declared again.
  atrLen = sizeof atr;
  ASSERT_EQ(DrvScsiReset(handle, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), Hex("3B 02 14 50"));

  ResetBus();
  handle = PlugAndConnect(MakeFatScsiInterface(card), TOKEN_TYPE_SWBOOT);
  Bytes resp;
  // The interface itself would answer in FAT framing. The refusal therefore depends on the token
  // type given when connecting.
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), 0xE0600013u);
}

}  // namespace
}  // namespace talv::testing
