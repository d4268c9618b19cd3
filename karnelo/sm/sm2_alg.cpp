/*
 * Runs SM2 operations through the EVP interface and computes the hashes that SM2 signatures are
 * made over. Signing starts with SM2_do_sm3, which hashes the signer's id, the curve and the
 * public key into Z and then Z with the message; SM2_sign and SM2_verify take that 32-byte result,
 * not the message. The sign, verify, encrypt and decrypt functions get a fresh context from
 * OperationContext, which first brings the key to the library's SM2 type. No state is kept between
 * calls.
 */
#include "karnelo/sm/sm2_alg.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>

#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/sm/sm3.h"

namespace Tokra {

namespace {

using ParamBuildPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// The curve name of an EC or SM2 key, and an empty string for null, for other key types and for a
// failed lookup. A P-256 key gives "prime256v1", so IsSm2Key rejects it.
std::string GroupName(const EVP_PKEY* key) {
  char name[64] = {};
  size_t length = 0;
  if (key == nullptr || (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2"))) return "";
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return "";
  return std::string(name, length);
}

// Left-pads with zeros to 32 bytes and fails when the value needs more. The value 5 becomes 31
// zero bytes and then 05; without the padding a short coordinate would shift the bytes after it
// and change the hash.
bool PutCoordinate(const BIGNUM* value, u8* out) {
  return BN_bn2binpad(value, out, static_cast<int>(SM2_COORDINATE_SIZE)) == static_cast<int>(SM2_COORDINATE_SIZE);
}

// The key as the crypto library's SM2 key type, so its SM2 operations (not ECDSA) are chosen.
EvpPkeyPtr AsSm2(EVP_PKEY* key) {
  if (!IsSm2Key(key)) return nullptr;
  if (EVP_PKEY_is_a(key, "SM2")) {
    // The returned owner frees one reference, so it takes its own here; otherwise the caller's key
    // would be released with it.
    EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
  }
  // An EC key on the SM2 curve is rebuilt under the other type by exporting its parameters and
  // importing them as "SM2".
  OSSL_PARAM* exported = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &exported) != 1) return nullptr;
  ParamsPtr params(exported);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* sm2 = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &sm2, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return EvpPkeyPtr(sm2);
}

// The converted key's owner ends with this function; the context holds its own reference to the
// key. The result is null for a key that is not SM2, so the callers test it before use.
EvpPkeyCtxPtr OperationContext(EVP_PKEY* key) {
  EvpPkeyPtr sm2 = AsSm2(key);
  if (!sm2) return nullptr;
  return EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, sm2.get(), nullptr));
}

}  // namespace

EcGroupPtr SM2_GROUP_new_by_curve_name(int nid) { return EcGroupPtr(EC_GROUP_new_by_curve_name(nid)); }

bool IsSm2Key(const EVP_PKEY* key) { return GroupName(key) == "SM2"; }

EvpPkeyPtr Sm2PublicKeyFromPoint(const u8* point, size_t length) {
  // The longest accepted form is 65 bytes, the 04 byte and two coordinates.
  if (point == nullptr || length == 0 || length > 2 * SM2_COORDINATE_SIZE + 1) return nullptr;
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, length) != 1)
    return nullptr;
  // The builder refers to the caller's point bytes until this call copies them into the parameter
  // array.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return EvpPkeyPtr(key);
}

std::vector<u8> Sm2PublicPoint(const EVP_PKEY* key) {
  if (!IsSm2Key(key)) return {};
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // Ownership is taken before the check below, so that one coordinate is still freed when the
  // other could not be read.
  BnPtr xOwner(x), yOwner(y);
  // The fill value sets the leading 04; the other 64 bytes are overwritten by the coordinates.
  std::vector<u8> point(1 + 2 * SM2_COORDINATE_SIZE, 0x04);
  if (!x || !y || !PutCoordinate(x, &point[1]) || !PutCoordinate(y, &point[1 + SM2_COORDINATE_SIZE])) return {};
  return point;
}

int SM2_do_sm3_id(const u8* id, size_t idLength, u8* z, const EVP_PKEY* key) {
  // ENTL is the id's length in bits in two bytes.
  if (z == nullptr || (id == nullptr && idLength > 0) || idLength > 0x1FFF) return 0;
  // This also checks the key: the point is empty for null or for a key off the SM2 curve, and the
  // function then fails below.
  const std::vector<u8> point = Sm2PublicPoint(key);
  EcGroupPtr group = SM2_GROUP_new_by_curve_name(NID_sm2);
  BnCtxPtr bnCtx(BN_CTX_new());
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  if (point.empty() || !group || !bnCtx || !p || !a || !b || !gx || !gy ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bnCtx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                      bnCtx.get()) != 1)
    return 0;
  std::vector<u8> input;
  input.reserve(2 + idLength + 6 * SM2_COORDINATE_SIZE);
  // The limit of 0x1FFF bytes gives 65528 bits, which still fits two bytes. The 16-byte default id
  // gives 128, stored as 00 80.
  const size_t bits = idLength * 8;
  input.push_back(static_cast<u8>(bits >> 8));
  input.push_back(static_cast<u8>(bits));
  if (idLength > 0) input.insert(input.end(), id, id + idLength);
  // The order is part of the hash definition: signer and verifier must feed a, b, xG, yG and then
  // the public key alike, or their Z values differ.
  for (const BIGNUM* value : {a.get(), b.get(), gx.get(), gy.get()}) {
    u8 coordinate[SM2_COORDINATE_SIZE];
    if (!PutCoordinate(value, coordinate)) return 0;
    input.insert(input.end(), coordinate, coordinate + SM2_COORDINATE_SIZE);
  }
  // Skips the 04 byte, since Z covers the bare coordinates.
  input.insert(input.end(), point.begin() + 1, point.end());
  return SM3(input.data(), input.size(), z) ? static_cast<int>(SM3_DIGEST_LENGTH) : 0;
}

int SM2_do_sm3(const u8* id, size_t idLength, const u8* message, size_t length, u8* digest, const EVP_PKEY* key) {
  u8 z[SM3_DIGEST_LENGTH];
  SM3_CTX ctx;
  // Z has to be hashed ahead of the message. An empty message is accepted and gives the hash of Z
  // alone.
  if (digest == nullptr || (message == nullptr && length > 0) || SM2_do_sm3_id(id, idLength, z, key) == 0 ||
      !SM3_Init(ctx) || !SM3_Update(ctx, z, sizeof z) || !SM3_Update(ctx, message, length) ||
      !SM3_Final(ctx, digest))
    return 0;
  return static_cast<int>(SM3_DIGEST_LENGTH);
}

int SM2_sign(const u8* digest, size_t length, u8* signature, size_t* signatureLength, EVP_PKEY* key) {
  if (digest == nullptr || length != SM3_DIGEST_LENGTH || signature == nullptr || signatureLength == nullptr)
    return 0;
  EvpPkeyCtxPtr ctx = OperationContext(key);
  size_t room = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &room, digest, length) != 1)
    return 0;
  // The size query gives the largest possible length, so the signature is made in a buffer of that
  // size and just the bytes written are copied out.
  std::vector<u8> der(room);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &room, digest, length) != 1) return 0;
  std::memcpy(signature, der.data(), room);
  *signatureLength = room;
  return 1;
}

int SM2_verify(const u8* digest, size_t length, const u8* signature, size_t signatureLength, EVP_PKEY* key) {
  if (digest == nullptr || length != SM3_DIGEST_LENGTH || signature == nullptr) return -1;
  EvpPkeyCtxPtr ctx = OperationContext(key);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -1;
  // A malformed signature, or an error inside the check itself, also ends as 0; -1 is left for bad
  // arguments and an unusable key or context.
  return EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest, length) == 1 ? 1 : 0;
}

std::vector<u8> SM2_encrypt(const u8* plain, size_t length, EVP_PKEY* key) {
  EvpPkeyCtxPtr ctx = OperationContext(key);
  size_t room = 0;
  if (plain == nullptr || length == 0 || !ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &room, plain, length) != 1)
    return {};
  std::vector<u8> der(room);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &room, plain, length) != 1) return {};
  // The size query can exceed the real DER length, because the integers x and y vary in size.
  der.resize(room);
  return der;
}

int SM2_decrypt(const u8* der, size_t length, u8* out, size_t* outLength, EVP_PKEY* key) {
  EvpPkeyCtxPtr ctx = OperationContext(key);
  size_t room = 0;
  if (der == nullptr || length == 0 || outLength == nullptr || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &room, der, length) != 1)
    return 0;
  // Decrypts into a buffer of its own, so `out` stays untouched when the cipher text is refused or
  // the result does not fit.
  SecretBytes plain(room);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &room, der, length) != 1) return 0;
  // Compares the capacity with the length the decryption reported; on failure *outLength keeps the
  // caller's value.
  if (out == nullptr || room > *outLength) return 0;
  std::memcpy(out, plain.data(), room);
  *outLength = room;
  return 1;
}

bool KDF(const u8* z, size_t zLength, u8* out, size_t bits) {
  if ((z == nullptr && zLength > 0) || (out == nullptr && bits >= 8)) return false;
  // Bits beyond a whole byte are dropped, so 390 bits give 48 bytes.
  const size_t bytes = bits / 8;
  u8 block[SM3_DIGEST_LENGTH];
  // The counter starts at 1 and goes up by one per 32-byte block. For 48 bytes, counter 1 gives 32
  // and counter 2 gives the last 16.
  for (u32 counter = 1, done = 0; done < bytes; ++counter) {
    const u8 ct[4] = {static_cast<u8>(counter >> 24), static_cast<u8>(counter >> 16), static_cast<u8>(counter >> 8),
                      static_cast<u8>(counter)};
    SM3_CTX ctx;
    if (!SM3_Init(ctx) || !SM3_Update(ctx, z, zLength) || !SM3_Update(ctx, ct, sizeof ct) || !SM3_Final(ctx, block))
      return false;
    const size_t take = std::min(sizeof block, bytes - done);
    std::memcpy(out + done, block, take);
    done += static_cast<u32>(take);
  }
  // The last block can hold derived key bytes, including some that were cut off and not handed
  // out.
  WipeBytes(block, sizeof block);
  return true;
}

}  // namespace Tokra
