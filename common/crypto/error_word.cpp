#include <cerrno>

#include "common/crypto/qe_bn.h"

namespace qecrypto {

void ERR_put_error(int lib, int func, int reason, const char *file, int line) {
  u32 word = (u32(lib) << 24) | ((u32(func) << 12) & 0xFFF000u) | (u32(reason) & 0xFFFu);
  errno = int(word);
}

void ERR_clear_error() { errno = 0; }

unsigned long ERR_peek_last_error() { return static_cast<unsigned long>(static_cast<long>(errno)); }

void err_clear_last_constant_time(int clear) {
  // All ones when clear is non-zero, without a branch on it.
  unsigned mask = 0u - (unsigned(clear | -clear) >> (sizeof(int) * 8 - 1));
  errno = int(unsigned(errno) & ~mask);
}

}  // namespace qecrypto
