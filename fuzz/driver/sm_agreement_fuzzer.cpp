// Answers to the secure-messaging key agreements of modes 2 to 6: the first input byte picks the mode, the
// rest are the token's answers to each request. Whatever the answers claim, the agreement ends with a result
// code, reads nothing past them, and stores a session only when it succeeded.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "fuzz/support/answer_stream.h"
#include "token/driver/secure_messaging.h"

namespace {

using fuzz_support::CurrentAnswers;

const u32 kStatus[] = {0, 0, 0, 0, 0xE0616FF2, 0xE0616A80, 0xE060100D};

u32 Token(BlkParamSendTag *, const u8 *, u32, u8 *resp, u32 capacity, u32 *respLen) {
  return CurrentAnswers()->Next(resp, capacity, respLen);
}

// Factory keys of every version in a settings file of this user only: the SM2 base point and an RSA
// modulus of all-ones bytes (the fuzzed proofs need not verify for the parsing before them to run).
void WriteFactoryKeys() {
  static char folder[] = "/tmp/talv-fuzz-factory-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  static const std::string path = std::string(folder) + "/factory_keys";
  std::atexit([] {
    unlink(path.c_str());
    rmdir(folder);
  });
  const std::string sm2 =
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  for (int v = 0; v <= 2; ++v) {
    std::fprintf(f, "sm2.%d %s\nrsa.%d ", v, sm2.c_str(), v);
    for (int i = 0; i < 128; ++i) std::fputs("FF", f);
    std::fputc('\n', f);
  }
  std::fputs("rsa2048 ", f);
  for (int i = 0; i < 256; ++i) std::fputs("FF", f);
  std::fputc('\n', f);
  std::fclose(f);
  chmod(path.c_str(), 0600);
  setenv("TALV_FACTORY_KEYS", path.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  WriteFactoryKeys();
  return QeCommonLibInit() == QE_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 1) return 0;
  static const u32 kModes[] = {4, 6, 3, 5, 2};
  const u32 mode = kModes[data[0] % 5];
  fuzz_support::AnswerStream answers(data + 1, size - 1, kStatus, sizeof kStatus / sizeof kStatus[0], 0xE060100D);
  if (mode == 3 || mode == 5) {
    // The RSA agreements draw a host key pair first (about 15 ms each): only an answer of the agreement's
    // length (384 bytes, 388 with the time stamp) gets that far, and at most 400 of them per run, so that a
    // bounded run stays within seconds.
    static u32 s_rsaRuns = 0;
    fuzz_support::AnswerStream peek = answers;
    u8 first[400];
    u32 n = 0;
    if (peek.Next(first, sizeof first, &n) != 0 || n != (mode == 5 ? 388u : 384u) || ++s_rsaRuns > 400) return 0;
  }
  CurrentAnswers() = &answers;
  BlkParamSendTag ctx{};
  BlkSmContextTag sm{};
  const u32 rc = qe::drv::SmPrepare(mode, Token, &ctx, &sm);
  if (rc != 0 && (sm.flags & 1u) != 0) __builtin_trap();  // a failed agreement left a session behind
  CurrentAnswers() = nullptr;
  return 0;
}
