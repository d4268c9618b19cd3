// Inversion modulo a group order against OpenSSL's BN_mod_inverse, on orders our own arithmetic serves (up
// to 256 bits) and on longer ones it hands to OpenSSL, with the edge values of k.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "common/crypto/order_inverse.h"

namespace {

struct Group {
  int nid;
  const char *name;
};
constexpr Group kGroups[] = {{NID_X9_62_prime256v1, "P-256"}, {NID_secp256k1, "secp256k1"}, {NID_sm2, "SM2"},
                             {NID_secp224r1, "P-224"},        {NID_X9_62_prime192v1, "P-192"},
                             {NID_secp384r1, "P-384"},        {NID_secp521r1, "P-521"}};

// The constant-time inverse for nonces and the faster one for public values must agree.
struct Inverse {
  bool (*fn)(const EC_GROUP *, BIGNUM *, const BIGNUM *, BN_CTX *);
  const char *name;
};
constexpr Inverse kInverses[] = {{qecrypto::InverseModOrder, "secret"}, {qecrypto::PublicInverseModOrder, "public"}};

}  // namespace

TEST(OrderInverse, AgreesWithOpenSslOnEveryOrderAndEdgeValue) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *k = BN_new(), *ours = BN_new(), *theirs = BN_new();
  for (const auto &g : kGroups) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(g.nid);
    ASSERT_NE(nullptr, group) << g.name;
    const BIGNUM *n = EC_GROUP_get0_order(group);
    for (int i = 0; i < 400; ++i) {
      // 1, 2, n - 2, n - 1, then random values below n.
      if (i < 2) {
        BN_set_word(k, static_cast<BN_ULONG>(i + 1));
      } else if (i < 4) {
        BN_copy(k, n);
        BN_sub_word(k, static_cast<BN_ULONG>(i - 1));
      } else {
        BN_rand_range(k, n);
      }
      if (BN_is_zero(k)) continue;
      ASSERT_NE(nullptr, BN_mod_inverse(theirs, k, n, ctx));
      for (auto inverse : kInverses) {
        ASSERT_TRUE(inverse.fn(group, ours, k, ctx)) << g.name << " " << inverse.name;
        EXPECT_EQ(0, BN_cmp(ours, theirs)) << g.name << " " << inverse.name << " k=" << BN_bn2hex(k);
      }
    }
    BN_zero(k);
    for (auto inverse : kInverses) {
      EXPECT_FALSE(inverse.fn(group, ours, n, ctx)) << g.name << " " << inverse.name << ": k = n is refused";
      if (inverse.fn == qecrypto::PublicInverseModOrder) {
        EXPECT_FALSE(inverse.fn(group, ours, k, ctx)) << g.name << ": k = 0 is refused";
      }
    }
    EC_GROUP_free(group);
  }
  BN_free(k);
  BN_free(ours);
  BN_free(theirs);
  BN_CTX_free(ctx);
}
