// Token answers from the fuzzer's bytes, through the HID (both framings) and CCID transports over the
// virtual bus. Input: one byte that picks the transport, then answers as u16 length + bytes each.
#include "fuzz/usb/virtual_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static talv::fuzz::AnswerBench bench;
  if (size < 1) return 0;
  bench.answers->Load(data + 1, size - 1);
  static u8 resp[65536];
  u32 len = 0;
  const u8 apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x00};
  switch (data[0] % 3) {
    case 0: DrvHidSendApdu(bench.fat, 0, apdu, sizeof apdu, resp, &len); break;
    case 1: DrvHidSendApdu(bench.gm, 0, apdu, sizeof apdu, resp, &len); break;
    default: DrvPcscSendApdu(bench.ccid, 0, apdu, sizeof apdu, resp, &len); break;
  }
  if (len > 4112) __builtin_trap();  // the documented room of a transport's answer
  return 0;
}
