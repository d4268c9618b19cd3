// The nine named groups, made when the runtime starts and freed when it stops.
#include <openssl/obj_mac.h>

#include <mutex>

#include "common/crypto/qe_ecc.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

namespace {

struct CurveRow {
  u32 alg;
  int nid;
  u32 orderBytes;
};
constexpr CurveRow kCurves[] = {
    {ASYM_ALG_SM2, NID_sm2, 32},
    {ECC_CURVE_SECP192R1, NID_X9_62_prime192v1, 24},
    {ECC_CURVE_SECP224R1, NID_secp224r1, 28},
    {ECC_CURVE_SECP256R1, NID_X9_62_prime256v1, 32},
    {ECC_CURVE_SECP384R1, NID_secp384r1, 48},
    {ECC_CURVE_SECP521R1, NID_secp521r1, 66},
    {ECC_CURVE_SECP192K1, NID_secp192k1, 24},
    {ECC_CURVE_SECP224K1, NID_secp224k1, 29},
    {ECC_CURVE_SECP256K1, NID_secp256k1, 32},
};
constexpr size_t kCurveCount = sizeof(kCurves) / sizeof(kCurves[0]);

EC_GROUP *g_groups[kCurveCount] = {};
std::mutex g_groupsLock;

u32 StartCurves() { return tinyEccAllocGroups(); }
void StopCurves() { tinyEccFreeGroups(); }
// Runtime start (QeCommonLibInit) creates the groups; its last stop frees them.
[[maybe_unused]] const bool kRegistered = qe::runtime::RegisterStartHook(StartCurves, StopCurves);

}  // namespace

QE_API u32 tinyEccAllocGroups(void) {
  std::lock_guard<std::mutex> guard(g_groupsLock);
  for (size_t i = 0; i < kCurveCount; ++i) {
    if (g_groups[i] != nullptr) continue;
    g_groups[i] = EC_GROUP_new_by_curve_name(kCurves[i].nid);
    if (g_groups[i] == nullptr) return QE_ERR_NO_MEMORY;
  }
  return QE_OK;
}

QE_API void tinyEccFreeGroups(void) {
  std::lock_guard<std::mutex> guard(g_groupsLock);
  for (auto &g : g_groups) {
    EC_GROUP_free(g);
    g = nullptr;
  }
}

namespace qecrypto {

const EC_GROUP *EccTableGroup(u32 alg) {
  for (size_t i = 0; i < kCurveCount; ++i)
    if (kCurves[i].alg == alg) return g_groups[i];
  return nullptr;
}

u32 EccOrderBytes(u32 alg) {
  for (const auto &row : kCurves)
    if (row.alg == alg) return row.orderBytes;
  return 0;
}

// Maps OpenSSL's curve id back to the table id (0 when it is not a table curve).
u32 EccAlgOfNid(int nid) {
  for (const auto &row : kCurves)
    if (row.nid == nid) return row.alg;
  return 0;
}

}  // namespace qecrypto
