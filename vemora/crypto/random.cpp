#include "vemora/crypto/random.h"

#include <errno.h>
#include <mbedtls/ctr_drbg.h>
#include <stdlib.h>
#include <sys/random.h>

#include <vector>

#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

const unsigned char kPersonalisation[] = {'R', 'A', 'N', 'D', 'O', 'M', '_', 'G', 'E', 'N'};

// The seed comes from the kernel's generator alone: it is cryptographically seeded once the system has
// started and answers at once, where an entropy collector would set up and poll timer sources on every call.
int KernelEntropy(void *, unsigned char *out, size_t length) {
  while (length > 0) {
    ssize_t n = getrandom(out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// One generator per call, so no generator state outlives the call; seeded from the kernel, freed (and wiped
// by mbed TLS) at the end.
class FreshGenerator {
 public:
  FreshGenerator() {
    mbedtls_ctr_drbg_init(&drbg_);
    seeded_ = mbedtls_ctr_drbg_seed(&drbg_, KernelEntropy, nullptr, kPersonalisation, sizeof kPersonalisation) == 0;
    if (seeded_) mbedtls_ctr_drbg_set_prediction_resistance(&drbg_, MBEDTLS_CTR_DRBG_PR_OFF);
  }
  ~FreshGenerator() { mbedtls_ctr_drbg_free(&drbg_); }
  bool seeded() const { return seeded_; }
  // The generator serves at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes a request; longer draws are chunked.
  bool draw(unsigned char *out, size_t length) {
    while (length > 0) {
      size_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
      if (mbedtls_ctr_drbg_random(&drbg_, out, n) != 0) return false;
      out += n;
      length -= n;
    }
    return true;
  }

 private:
  mbedtls_ctr_drbg_context drbg_;
  bool seeded_ = false;
};

}  // namespace

void arc4Bytes(unsigned char *buffer, int length) {
  if (buffer && length > 0) arc4random_buf(buffer, static_cast<size_t>(length));
}

int randomBytes(int length, ByteBuffer &out) {
  if (length <= 0 || static_cast<u32>(length) > out.maxLength()) return -1;
  std::vector<unsigned char> first(static_cast<size_t>(length)), second(static_cast<size_t>(length));
  arc4Bytes(first.data(), length);
  int result = 0;
  {
    FreshGenerator generator;
    if (!generator.seeded() || !generator.draw(second.data(), second.size())) result = -2;
  }
  if (result == 0) {
    for (size_t i = 0; i < first.size(); ++i) first[i] ^= second[i];
    out.clear();
    out.append(first.data(), static_cast<u32>(first.size()));
  }
  wipeMemory(first.data(), first.size());
  wipeMemory(second.data(), second.size());
  return result;
}

}  // namespace vemora
