// The fake PKCS#11 module's keys and packaging, all done with OpenSSL: RSA key pairs kept as PKCS#11
// attributes, PKCS#1 v1.5 operations with them, and the vendor's PKCS#7 packaging.
#pragma once

#include "sim/karnelo/fake_p11_fixture.h"

namespace talv::sim::p11 {

using Attributes = std::map<unsigned long, Bytes>;

// Adds the numbers of a new RSA key of that many bits (and the pair's id, the SHA-1 of the modulus) to the
// attributes of the public and the private key. False when OpenSSL fails.
bool GenerateRsa(unsigned bits, Attributes& publicKey, Attributes& privateKey);

enum class RsaUse { kEncrypt, kDecrypt, kSign };
// PKCS#1 v1.5 with the key the attributes hold; false when the key or the data is unusable. A null out asks
// for the size.
bool RsaRun(RsaUse use, const Attributes& key, const unsigned char* in, size_t inLength, unsigned char* out,
            size_t* outLength);
bool RsaVerify(const Attributes& key, const unsigned char* in, size_t inLength, const unsigned char* signature,
               size_t signatureLength);

// The data as the DER of a PKCS#7 data content, and bytes in Base64 (what the vendor's second function hands
// back); empty when OpenSSL fails.
Bytes PackageData(const unsigned char* data, size_t length);
Bytes ToBase64(const unsigned char* data, size_t length);

}  // namespace talv::sim::p11
