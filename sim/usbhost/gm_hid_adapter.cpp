// Token side of the 64-byte HID framing: report id 0x21, sequence nibble with a "more" flag, 61 data bytes
// a report, and the control reports C3 (busy, poll / finished with a code) and C4 (busy for a while).
#include <mutex>

#include "sim/usbhost/card_session.h"
#include "sim/usbhost/framing_adapters.h"

namespace talv::usbhost {

namespace {

constexpr uint8_t kReportId = 0x21;
constexpr size_t kReportSize = 64, kChunk = 61;

Bytes Report(uint8_t control, std::span<const uint8_t> data) {
  Bytes r(kReportSize, 0);
  r[0] = kReportId;
  r[1] = control;
  r[2] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), r.begin() + 3);
  return r;
}

class GmHidInterface : public VirtualInterface {
 public:
  explicit GmHidInterface(std::shared_ptr<VirtualCard> card) : session_(std::move(card)) {}

  TransferStatus SetFeatureReport(uint8_t reportId, std::span<const uint8_t> report) override {
    std::lock_guard lock(mutex_);
    if (reportId != kReportId || report.size() < 3 || report[2] > kChunk || report.size() < 3u + report[2])
      return TransferStatus::Stall;
    uint8_t control = report[1], length = report[2];
    if (length == 0 && control == 0) {
      // A bare report: the host's poll after C4 while a command runs, a reset otherwise.
      if (session_.pending()) return TransferStatus::Ok;
      Answer(session_.Reset());
      return TransferStatus::Ok;
    }
    uint8_t sequence = control & 0x0F;
    // Sequence 0 starts a message, unless it is the nibble wrapping after 15 inside one.
    if (sequence == 0 && (!inMessage_ || expected_ != 0)) {
      message_.clear();
      expected_ = 0;
      broken_ = false;
    }
    if (sequence != expected_) broken_ = true;  // a lost chunk: the message cannot be rebuilt
    expected_ = (expected_ + 1) & 0x0F;
    message_.insert(message_.end(), report.begin() + 3, report.begin() + 3 + length);
    inMessage_ = (control & 0x20) != 0;
    if (inMessage_) return TransferStatus::Ok;
    if (broken_) {
      Finish(0xFB);
      return TransferStatus::Ok;
    }
    CardResponse r = session_.Command(message_);
    if (r.busy) busyLong_ = r.busyUnit == 2;
    else Answer(r.answer);
    return TransferStatus::Ok;
  }

  TransferStatus GetFeatureReport(uint8_t reportId, uint16_t maxLength, Bytes &report) override {
    std::lock_guard lock(mutex_);
    if (reportId != kReportId) return TransferStatus::Stall;
    if (outgoing_.empty() && session_.pending()) {
      CardResponse r = session_.Poll();
      if (r.busy) {
        report = Report(r.busyUnit == 2 ? 0xC4 : 0xC3, {});
        return TransferStatus::Ok;
      }
      Answer(r.answer);
    }
    if (outgoing_.empty()) Finish(0xFE);  // nothing was asked
    report = std::move(outgoing_.front());
    outgoing_.erase(outgoing_.begin());
    return TransferStatus::Ok;
  }

 private:
  void Answer(const Bytes &message) {
    outgoing_.clear();
    size_t parts = message.empty() ? 1 : (message.size() + kChunk - 1) / kChunk;
    for (size_t i = 0; i < parts; ++i) {
      size_t from = i * kChunk, size = std::min(kChunk, message.size() - from);
      uint8_t control = uint8_t((i & 0x0F) | (i + 1 < parts ? 0x20 : 0));
      outgoing_.push_back(Report(control, std::span(message).subspan(from, size)));
    }
  }
  void Finish(uint8_t code) {
    outgoing_.clear();
    outgoing_.push_back(Report(0xC3, std::vector<uint8_t>{code}));
  }

  std::mutex mutex_;
  CardSession session_;
  Bytes message_;
  uint8_t expected_ = 0;
  bool broken_ = false;
  bool inMessage_ = false;
  bool busyLong_ = false;
  std::vector<Bytes> outgoing_;
};

}  // namespace

std::shared_ptr<VirtualInterface> MakeGmHidInterface(std::shared_ptr<VirtualCard> card) {
  return std::make_shared<GmHidInterface>(std::move(card));
}

}  // namespace talv::usbhost
