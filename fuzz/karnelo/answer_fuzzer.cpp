// Answers of the token daemon as Execute reads them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/TokraSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > Tokra::TOKRA_ANSWER_ROOM) return 0;
  std::vector<uint8_t> answer(data, data + size);  // exactly the bytes received, nothing beyond
  Tokra::u32 length = static_cast<Tokra::u32>(size);
  Tokra::u32 lastError = 0;
  try {
    Tokra::ParseTokraAnswer(answer.data(), &length, &lastError);
  } catch (const LGN::CLgnException&) {
  }
  return 0;
}
