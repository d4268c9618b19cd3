// Card answers cut from one fuzz input: every exchange takes a status byte, a 12-bit length and that many
// bytes, so that a command flow meets a different answer at each of its steps.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/runtime/qe_types.h"

namespace fuzz_support {

class AnswerStream {
 public:
  // statuses: the result codes a status byte picks from; exhausted: the code once the input is used up
  // (a device that is gone ends every loop that waits for the card).
  AnswerStream(const u8 *data, size_t size, const u32 *statuses, size_t statusCount, u32 exhausted)
      : data_(data), left_(size), statuses_(statuses), statusCount_(statusCount), exhausted_(exhausted) {}

  u8 Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }
  const u8 *Rest() const { return data_; }
  size_t Left() const { return left_; }

  // The next answer, at most capacity bytes of it, and its result code. A longer answer is cut and answers
  // 0xE0600005, as the device layer does.
  u32 Next(u8 *out, u32 capacity, u32 *outLen) {
    *outLen = 0;
    if (left_ == 0) return exhausted_;
    const u32 rc = statuses_[Byte() % statusCount_];
    u32 n = (u32{Byte()} << 4) | (Byte() & 0x0F);
    if (n > left_) n = static_cast<u32>(left_);
    const u32 copied = n < capacity ? n : capacity;
    if (copied != 0) std::memcpy(out, data_, copied);
    data_ += n;
    left_ -= n;
    *outLen = copied;
    return rc == 0 && n > capacity ? 0xE0600005u : rc;
  }

 private:
  const u8 *data_;
  size_t left_;
  const u32 *statuses_;
  size_t statusCount_;
  u32 exhausted_;
};

// The stream of the input being run; each fuzzer sets it at the start of an input.
inline AnswerStream *&CurrentAnswers() {
  static AnswerStream *stream = nullptr;
  return stream;
}

// A card-command exchange (the card families' seam) answered from the current stream.
inline u32 StreamExchange(u32, u32, const u8 *, u32, u8 *answer, u32 capacity, u32 *answerLen) {
  return CurrentAnswers()->Next(answer, capacity, answerLen);
}

}  // namespace fuzz_support
