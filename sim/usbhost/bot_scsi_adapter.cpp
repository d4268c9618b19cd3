// Token side of the mass-storage bulk-only transport with the vendor command blocks: a command block
// wrapper, an optional data stage, and a status wrapper that echoes the tag. Two framings share the
// transport: the Fat family's FF "QEKEY" blocks and the GM family's FE "GMCAPIDFS" blocks.
#include <cstring>
#include <mutex>

#include "sim/usbhost/card_session.h"
#include "sim/usbhost/framing_adapters.h"

namespace talv::usbhost {

namespace {

// Wrapper fields are little-endian, unlike the big-endian lengths inside the vendor blocks.
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The phase decides which transfer is legal: Command, then DataOut or DataIn if bytes were
// announced, then Status, then Command again. The subclass hooks run with mutex_ held, so they
// must not call back into the transfer methods.
class BulkOnlyInterface : public VirtualInterface {
 public:
  explicit BulkOnlyInterface(std::shared_ptr<VirtualCard> card) : session_(std::move(card)) {}

  TransferStatus BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // The whole data stage must come in one transfer of the announced length. A wrong length fails
    // the command without reaching the hook, yet still moves on to Status so that the host can
    // read the failure.
    if (phase_ == Phase::DataOut) {
      if (data.size() != expected_) status_ = 1;
      else status_ = CommandData(cdb_, data) ? 0 : 1;
      phase_ = Phase::Status;
      return TransferStatus::Ok;
    }
    // A transfer that is not a wrapper, or that comes while the host should be reading, drops the
    // current exchange. Going back to Command lets the next well-formed wrapper be taken.
    if (phase_ != Phase::Command || data.size() != 31 || std::memcmp(data.data(), "USBC", 4) != 0) {
      phase_ = Phase::Command;
      return TransferStatus::Stall;
    }
    std::memcpy(tag_, data.data() + 4, 4);
    expected_ = Le32(data.data() + 8);
    bool toHost = (data[12] & 0x80) != 0;
    std::memcpy(cdb_, data.data() + 15, 16);
    status_ = 0;
    // Without a data stage neither hook runs and the direction bit is ignored; the status stays 0.
    if (expected_ == 0) {
      phase_ = Phase::Status;
    } else if (toHost) {
      // The hook runs now, not at the bulk-in. A failed command still has its data stage, empty if
      // the hook wrote nothing, and the failure shows in the status wrapper.
      inData_.clear();
      status_ = CommandIn(cdb_, inData_) ? 0 : 1;
      phase_ = Phase::DataIn;
    } else {
      phase_ = Phase::DataOut;
    }
    return TransferStatus::Ok;
  }

  TransferStatus BulkIn(uint8_t endpoint, uint32_t maxLength, Bytes &data) override {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::DataIn) {
      // The host never gets more than it announced. A shorter answer leaves a residue: 512
      // announced and 20 delivered gives 492, sent in the status wrapper as EC 01 00 00.
      data = inData_.size() > expected_ ? Bytes(inData_.begin(), inData_.begin() + expected_) : inData_;
      residue_ = uint32_t(expected_ - data.size());
      phase_ = Phase::Status;
      return TransferStatus::Ok;
    }
    if (phase_ != Phase::Status) return TransferStatus::Timeout;
    data.assign({'U', 'S', 'B', 'S'});
    data.insert(data.end(), tag_, tag_ + 4);
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(residue_ >> (8 * i)));
    data.push_back(status_);
    residue_ = 0;
    phase_ = Phase::Command;
    return TransferStatus::Ok;
  }

  TransferStatus OtherControl(const SetupPacket &setup, Bytes &data) override {
    std::lock_guard lock(mutex_);
    if (setup.requestType == 0x21 && setup.request == 0xFF) {  // bulk-only mass-storage reset
      phase_ = Phase::Command;
      return TransferStatus::Ok;
    }
    return TransferStatus::Stall;
  }

 protected:
  // Data-out stage of a vendor command; false fails the command in its status wrapper.
  virtual bool CommandData(const uint8_t *cdb, std::span<const uint8_t> data) = 0;
  // Data-in stage of a vendor command.
  virtual bool CommandIn(const uint8_t *cdb, Bytes &out) = 0;

  CardSession session_;

 private:
  enum class Phase { Command, DataOut, DataIn, Status };
  std::mutex mutex_;
  Phase phase_ = Phase::Command;
  uint8_t tag_[4] = {};
  uint8_t cdb_[16] = {};
  uint32_t expected_ = 0;
  uint32_t residue_ = 0;
  uint8_t status_ = 0;
  Bytes inData_;
};

// One card command takes two transport commands: op 04 runs it and stores the result in answer_,
// op C0 fetches it. Op 08 resets the card and returns the reset answer directly.
class FatScsiInterface : public BulkOnlyInterface {
 public:
  using BulkOnlyInterface::BulkOnlyInterface;

 protected:
  static bool Is(const uint8_t *cdb, uint8_t op) { return cdb[0] == 0xFF && std::memcmp(cdb + 1, "QEKEY", 5) == 0 && cdb[6] == op; }

  bool CommandData(const uint8_t *cdb, std::span<const uint8_t> data) override {
    // The block repeats the data length big-endian in bytes 7 and 8, so 01 05 must come with
    // exactly 261 bytes.
    if (!Is(cdb, 0x04) || size_t(cdb[7] << 8 | cdb[8]) != data.size()) return false;
    answer_ = session_.Command(data);
    return true;
  }

  bool CommandIn(const uint8_t *cdb, Bytes &out) override {
    if (Is(cdb, 0x08)) {
      out = session_.Reset();
      return true;
    }
    if (!Is(cdb, 0xC0)) return false;
    // The card is polled only while the stored answer is busy; a finished answer is framed as it
    // stands.
    if (answer_.busy) answer_ = session_.Poll();
    if (answer_.busy) {
      // Busy counts as a successful command: the ten-byte frame passes on the card's unit and
      // value, and the host repeats C0.
      out = {0x01, 0x00, 0x00, 0x00, 0x00, answer_.busyUnit, answer_.busyValue, 0x60, 0x00, 0x00};
      return true;
    }
    const Bytes &a = answer_.answer;
    if (a.size() == 2 && a[0] == 0x6F && (a[1] == 0xFA || a[1] == 0xFB)) {
      out = a;  // a bare status word
      return true;
    }
    // Other answers get a two-byte big-endian length in front, so 90 00 goes out as 00 02 90 00.
    out = {uint8_t(a.size() >> 8), uint8_t(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    if (session_.pending()) answer_ = CardResponse::Busy();  // the next receive (a wait) polls the card
    return true;
  }

 private:
  // A receive before the first command finds this status word, not an empty answer.
  CardResponse answer_ = CardResponse::Status(0x6F00);
};

class GmScsiInterface : public BulkOnlyInterface {
 public:
  using BulkOnlyInterface::BulkOnlyInterface;

 protected:
  // Op FF is recognised by its first two bytes alone; the other ops also need the name.
  static bool Is(const uint8_t *cdb, uint8_t op) { return cdb[0] == 0xFE && cdb[1] == op && (op == 0xFF || std::memcmp(cdb + 2, "GMCAPIDFS", 9) == 0); }
  static Bytes Message(const Bytes &body) {
    Bytes m{0x12, uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }

  bool CommandData(const uint8_t *cdb, std::span<const uint8_t> data) override {
    // The size test comes first, so the header bytes exist and the subtraction cannot wrap. The
    // length leaves out the three header bytes: 12 00 05 needs eight bytes in all.
    if (!Is(cdb, 0x01) || data.size() < 3 || data[0] != 0x12 || size_t(data[1] << 8 | data[2]) != data.size() - 3)
      return false;
    answer_ = session_.Command(data.subspan(3));
    return true;
  }

  bool CommandIn(const uint8_t *cdb, Bytes &out) override {
    if (Is(cdb, 0xFF)) {
      out = Message(session_.Reset());
      return true;
    }
    if (!Is(cdb, 0x02)) return false;
    // This framing has no busy report: the token holds the data stage until its card is done.
    for (int polls = 0; answer_.busy && polls < 10000; ++polls) answer_ = session_.Poll();
    // When the polls run out the command fails, but answer_ stays busy, so another receive goes on
    // polling the same card command.
    if (answer_.busy) return false;
    out = Message(answer_.answer);
    return true;
  }

 private:
  CardResponse answer_ = CardResponse::Status(0x6F00);
};

}  // namespace

std::shared_ptr<VirtualInterface> MakeFatScsiInterface(std::shared_ptr<VirtualCard> card) {
  return std::make_shared<FatScsiInterface>(std::move(card));
}
std::shared_ptr<VirtualInterface> MakeGmScsiInterface(std::shared_ptr<VirtualCard> card) {
  return std::make_shared<GmScsiInterface>(std::move(card));
}

}  // namespace talv::usbhost
