// Context-free big-number wrappers for outside callers, and the packed per-thread error word.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>

// OpenSSL 3 spells its ERR_put_error as a macro; the name below is the library's own function.
#undef ERR_put_error

#include "common/runtime/qe_types.h"

QE_API BIGNUM *tinyBnNew(void);
QE_API void tinyBnFree(BIGNUM *a);
QE_API BIGNUM *tinyBN_bin2bn(const u8 *bytes, u32 len, BIGNUM *r);
QE_API u32 tinyBn_bn2binpad(const BIGNUM *a, u8 *out, u32 len);
QE_API u32 tinyBn_num_bits(const BIGNUM *a);
QE_API u32 tinyBn_num_bytes(const BIGNUM *a);
QE_API int tinyBnCmp(const BIGNUM *a, const BIGNUM *b);
QE_API BIGNUM *tinyBnAddNum(BIGNUM *a, u32 w);
QE_API BIGNUM *tinyBnAdd(const BIGNUM *a, const BIGNUM *b, BIGNUM *r);
QE_API BIGNUM *tinyBnSub(const BIGNUM *a, u32 aLen, const BIGNUM *b, u32 bLen, BIGNUM *r, u8 *borrow);
QE_API BIGNUM *tinyBnMul(const BIGNUM *a, const BIGNUM *b, BIGNUM *r);
QE_API u32 tinyBnDiv(BIGNUM *quot, BIGNUM *rem, const BIGNUM *a, const BIGNUM *d);
QE_API BIGNUM *tinyBnMod(const BIGNUM *a, const BIGNUM *m, BIGNUM *r);
QE_API BIGNUM *tinyBnAddMod(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BIGNUM *r);
QE_API BIGNUM *tinyBnSubMod(const BIGNUM *a, u32 aLen, const BIGNUM *b, u32 bLen, const BIGNUM *m, BIGNUM *r);
QE_API BIGNUM *tinyBnMulMod(const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BIGNUM *r);
QE_API BIGNUM *tinyBnExpMod(const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BIGNUM *r);
QE_API BIGNUM *tinyBnInvMod(const BIGNUM *a, const BIGNUM *m, BIGNUM *r);
QE_API u32 tinyBnIsZero(const BIGNUM *a);
QE_API BIGNUM *tinyBnGcd(const BIGNUM *a, const BIGNUM *b, BIGNUM *g, BIGNUM *x, BIGNUM *y);

namespace qecrypto {

// Error word: library << 24 | function (12 bits) << 12 | reason (12 bits), kept in the thread's errno.
QE_CXX_API void ERR_put_error(int lib, int func, int reason, const char *file, int line);
QE_CXX_API void ERR_clear_error();
QE_CXX_API unsigned long ERR_peek_last_error();
QE_CXX_API void err_clear_last_constant_time(int clear);

enum : int {
  kErrLibBn = 3,
  kErrLibRsa = 4,
  kErrReasonBnFailure = 3,
  kErrReasonMemory = 65,
  kErrReasonNoInverse = 108,
  kErrReasonKeySizeTooSmall = 120,
};

}  // namespace qecrypto
