// The emulator's own cryptography, every primitive taken from OpenSSL (EVP, EC and BN). The token does not
// share a line of code with the library it tests, so a misreading on one side shows up as a failed exchange.
#pragma once

#include "sim/fatcard/bytes.h"

#include <memory>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace sim::fatcard::crypto {

struct PkeyFree { void operator()(EVP_PKEY* p) const; };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Digest names as OpenSSL knows them: "SHA1", "SHA256", "SHA384", "SHA512", "SM3", "MD5".
Bytes digest(const char* name, ByteView data);
Bytes sm3(ByteView data);

enum class Cipher { Des, Des2, Des3, Aes128, Aes192, Aes256, Sm4 };
size_t blockSize(Cipher c);
size_t keySize(Cipher c);
// ECB or CBC without padding; data must be whole blocks. nullopt when OpenSSL refuses.
std::optional<Bytes> encrypt(Cipher c, bool cbc, ByteView key, ByteView iv, ByteView data);
std::optional<Bytes> decrypt(Cipher c, bool cbc, ByteView key, ByteView iv, ByteView data);
// CBC-MAC with ISO/IEC 9797-1 padding method 2; for the DES ciphers the body runs single DES under the first
// key half and the last block the full cipher (the retail MAC). Answers the whole last block.
Bytes cbcMac(Cipher c, ByteView key, ByteView iv, ByteView data);
// Device authentication as GM/T 0016 clients prove it: the card's last challenge, padded with zeros to whole
// blocks, enciphered in ECB mode under the device key. False for an empty challenge or a key the cipher refuses.
bool deviceAuthMatches(Cipher c, ByteView key, ByteView challenge, ByteView cryptogram);

Bytes randomBytes(size_t n);

// SM2 (curve, signature and encryption of GB/T 32918). Values are raw: 32-byte scalars, X || Y points,
// r || s signatures, C1 || C3 || C2 ciphertexts.
struct Sm2KeyPair {
    SecretBytes d;  // 32 bytes
    Bytes x, y;     // 32 bytes each
};
Sm2KeyPair sm2Generate();
// The whole key pair from its private scalar; nullopt for a scalar outside 1..n-1.
std::optional<Sm2KeyPair> sm2FromPrivate(ByteView d);
Pkey sm2Key(ByteView x, ByteView y, const SecretBytes* d);
// Signs the 32-byte value e as given (no Z value is added).
Bytes sm2SignDigest(const Sm2KeyPair& key, ByteView e);
bool sm2VerifyDigest(ByteView x, ByteView y, ByteView e, ByteView rs);
// Z value of the signer (GB/T 32918.2) for the given identity.
Bytes sm2Za(ByteView id, ByteView x, ByteView y);
Bytes sm2DefaultId();
std::optional<Bytes> sm2Encrypt(ByteView x, ByteView y, ByteView plain);        // C1 || C3 || C2
std::optional<Bytes> sm2Decrypt(const Sm2KeyPair& key, ByteView c1c3c2);
// d x C1 for the phased decryption: x2 || y2, or nullopt when C1 is not a point of the curve.
std::optional<Bytes> sm2SharedPoint(const SecretBytes& d, ByteView c1);
// One side of the SM2 key exchange (GB/T 32918.3): U = t (P' + x'(R') R') with t = d + x'(R) r, then
// KDF(xU || yU || Z_initiator || Z_responder, length). nullopt for points off the curve or U at infinity.
std::optional<Bytes> sm2KeyExchange(const Sm2KeyPair& own, const Sm2KeyPair& ownTemp, ByteView peerX, ByteView peerY,
                                    ByteView peerTempX, ByteView peerTempY, ByteView zInitiator, ByteView zResponder,
                                    size_t length);
// The key-derivation block i (1-based) of GB/T 32918.4: SM3(x2 || y2 || i).
Bytes sm2KdfBlock(ByteView x2y2, uint32_t counter);

// RSA with public exponent 65537.
struct RsaKey {
    Bytes n, e;
    SecretBytes d, p, q, dp, dq, qinv;
};
RsaKey rsaGenerate(int bits);
// Completes a key given by its CRT parts (exponent 65537): modulus and private exponent.
std::optional<RsaKey> rsaFromCrt(ByteView p, ByteView q, ByteView dp, ByteView dq, ByteView qinv);
// A PKCS#1 RSAPrivateKey (bytes after its end are ignored) with exponent 65537 and a modulus of `bytes`.
std::optional<RsaKey> rsaFromDer(ByteView der, size_t bytes);
std::optional<Bytes> rsaPrivateRaw(const RsaKey& key, ByteView block);
std::optional<Bytes> rsaPublicRaw(ByteView n, ByteView e, ByteView block);
// PKCS#1 v1.5 block type 1 over the given bytes (a DigestInfo or any value that fits).
std::optional<Bytes> rsaSignPkcs1(const RsaKey& key, ByteView message);
// DER DigestInfo prefix of a digest name ("SHA1" ...), empty for names without one.
Bytes digestInfoPrefix(const std::string& name);

}  // namespace sim::fatcard::crypto
