// Token side of the CCID subset the host speaks: IccPowerOn and XfrBlock in, DataBlock out, with optional
// time extensions and chained answers; a busy card answers 90 60 until GET RESPONSE collects its answer.
#include <algorithm>
#include <deque>
#include <mutex>

#include "sim/usbhost/card_session.h"
#include "sim/usbhost/framing_adapters.h"

namespace talv::usbhost {

namespace {

enum : uint8_t { kPowerOn = 0x62, kXfrBlock = 0x6F, kDataBlock = 0x80 };

// The length fills bytes 1 to 4 little-endian and counts only the data: a two-byte answer makes a
// 12-byte message starting 80 02 00 00 00. Bytes 5 and 8 stay zero.
Bytes DataBlock(uint8_t sequence, uint8_t status, uint8_t chain, std::span<const uint8_t> data) {
  Bytes m(10 + data.size(), 0);
  uint32_t n = uint32_t(data.size());
  m[0] = kDataBlock;
  for (int i = 0; i < 4; ++i) m[1 + i] = uint8_t(n >> (8 * i));
  m[6] = sequence;
  m[7] = status;
  m[9] = chain;
  std::copy(data.begin(), data.end(), m.begin() + 10);
  return m;
}

// Bulk-out does the card's work at once and queues finished messages; bulk-in only drains ready_
// and times out when it is empty.
class CcidInterface : public VirtualInterface {
 public:
  CcidInterface(std::shared_ptr<VirtualCard> card, CcidOptions options)
      : session_(std::move(card)), options_(options) {}

  TransferStatus BulkOut(uint8_t endpoint, std::span<const uint8_t> m) override {
    std::lock_guard lock(mutex_);
    // Guards the header reads below and keeps size() - 10 from wrapping.
    if (m.size() < 10) return TransferStatus::Stall;
    uint32_t length = uint32_t(m[1]) | uint32_t(m[2]) << 8 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 24;
    if (length != m.size() - 10) return TransferStatus::Stall;
    uint8_t sequence = m[6];
    uint16_t level = uint16_t(m[8] | m[9] << 8);
    std::span<const uint8_t> data = m.subspan(10);
    if (m[0] == kPowerOn) {
      Queue(sequence, session_.Reset());
    } else if (m[0] == kXfrBlock && data.empty() && level == 0x0010) {
      // Continuation: the next chained part, answered with the request's sequence number.
      if (!parts_.empty()) {
        Bytes next = std::move(parts_.front());
        parts_.pop_front();
        next[6] = sequence;
        ready_.push_back(std::move(next));
      }
    } else if (m[0] == kXfrBlock) {
      CardResponse r = session_.Command(data);
      // The host's later GET RESPONSE arrives as an ordinary XfrBlock, which session_ turns into a
      // poll while the answer is pending.
      Queue(sequence, r.busy ? Bytes{0x90, 0x60} : r.answer);
    } else {
      return TransferStatus::Stall;
    }
    return TransferStatus::Ok;
  }

  TransferStatus BulkIn(uint8_t endpoint, uint32_t maxLength, Bytes &data) override {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) return TransferStatus::Timeout;
    data = std::move(ready_.front());
    ready_.pop_front();
    return TransferStatus::Ok;
  }

 private:
  void Queue(uint8_t sequence, const Bytes &answer) {
    // A new answer discards unread messages and unreleased parts, so a continuation cannot fetch
    // the tail of an earlier answer.
    ready_.clear();
    parts_.clear();
    for (int i = 0; i < options_.timeExtensions; ++i) ready_.push_back(DataBlock(sequence, 0x80, 0, {}));
    // Without chaining the part is the whole answer; the minimum of 1 avoids a division by zero
    // when the answer is empty.
    size_t part = options_.chainPart == 0 ? std::max<size_t>(answer.size(), 1) : options_.chainPart;
    // Rounds up, and an empty answer still gets one block. With chainPart 64, 150 bytes become
    // parts of 64, 64 and 22.
    size_t count = std::max<size_t>(1, (answer.size() + part - 1) / part);
    for (size_t i = 0; i < count; ++i) {
      size_t from = i * part, size = std::min(part, answer.size() - from);
      // 0 stands alone, 1 begins, 3 continues and 2 ends a chain, so three parts carry 1, 3, 2.
      uint8_t chain = count == 1 ? 0 : i == 0 ? 1 : i + 1 == count ? 2 : 3;
      Bytes block = DataBlock(sequence, 0, chain, std::span(answer).subspan(from, size));
      // Only the first part is readable now; each later one waits in parts_ until a continuation
      // request moves it over.
      if (i == 0) ready_.push_back(std::move(block));
      else parts_.push_back(std::move(block));
    }
  }

  std::mutex mutex_;
  CardSession session_;
  CcidOptions options_;
  std::deque<Bytes> ready_;  // messages the next bulk-in reads
  std::deque<Bytes> parts_;  // chained parts released one per continuation request
};

}  // namespace

std::shared_ptr<VirtualInterface> MakeCcidInterface(std::shared_ptr<VirtualCard> card, CcidOptions options) {
  return std::make_shared<CcidInterface>(std::move(card), options);
}
std::shared_ptr<VirtualInterface> MakeCcidInterface(std::shared_ptr<VirtualCard> card) {
  return MakeCcidInterface(std::move(card), CcidOptions{});
}

}  // namespace talv::usbhost
