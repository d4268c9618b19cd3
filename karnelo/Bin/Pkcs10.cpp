/*
 * Builds PKCS #10 requests from the inside out, wrapping raw key, name and signature bytes in DER.
 * Both exported functions check their arguments, choose the key type from the hash flag and go
 * through BuildRequest, which drives CPkcs10: Init first, then SetSignAlg and SetSignData, then
 * GetBytes. Without a signature the result is the bare CertificationRequestInfo, the part a PKCS
 * #10 signature covers, so a later signed call must pass the same name and key.
 */
#include "karnelo/Bin/Pkcs10.h"

#include <openssl/obj_mac.h>

#include "karnelo/Bin/EcdsaSigSimple.h"
#include "karnelo/Bin/OutputBuffer.h"

namespace RezaZad {

using Tokra::DerWrap;
using Tokra::u8;

namespace {

constexpr size_t kSm2KeySize = 64;
constexpr size_t kNmbqNameLimit = 55;  // the bank's layouts write the subject with one-byte lengths
constexpr u8 kVersion[] = {0x02, 0x01, 0x00};
constexpr u8 kNoAttributes[] = {0xA0, 0x00};
constexpr u8 kPublicExponent[] = {0x02, 0x03, 0x01, 0x00, 0x01};

ByteView Text(std::string_view text) { return {reinterpret_cast<const u8*>(text.data()), text.size()}; }

// Builds one relative name: a SET holding a SEQUENCE of OID and UTF8String. The attribute is the
// last OID byte. A 2-byte value gives a 4-byte string, 5 + 4 = 9 bytes inside the SEQUENCE, and 13
// bytes in all.
ByteVector NameEntry(u8 attribute, std::string_view value) {
  const u8 oid[] = {0x06, 0x03, 0x55, 0x04, attribute};
  const ByteVector utf8 = DerWrap(0x0C, {Text(value)});
  const ByteVector pair = DerWrap(0x30, {oid, utf8});
  return DerWrap(0x31, {pair});
}

ByteVector RsaPublicKeyInfo(ByteView modulus) {
  // The same byte does two jobs: it keeps a modulus with its top bit set from reading as a
  // negative INTEGER, and it is the count of unused bits that opens the BIT STRING.
  const u8 zero[] = {0x00};
  const ByteVector integer = DerWrap(0x02, {zero, modulus});
  const ByteVector rsaKey = DerWrap(0x30, {integer, kPublicExponent});
  const ByteVector bits = DerWrap(0x03, {zero, rsaKey});
  return DerWrap(0x30, {Tokra::AlgId::kRsaEncryption, bits});
}

}  // namespace

bool CPkcs10_CertRequstInfo::Init(KeyType type, std::string_view commonName, std::string_view unit,
                                  std::string_view organisation, ByteView publicKey) {
  if (type == KEY_RSA && (publicKey.size() == 128 || publicKey.size() == 256)) {
    m_publicKey = RsaPublicKeyInfo(publicKey);
  } else if (type == KEY_SM2 && publicKey.size() == kSm2KeySize) {
    // The header is a fixed prefix and the raw x and y follow it directly, which is why only
    // exactly 64 bytes are accepted.
    m_publicKey.assign(std::begin(Tokra::AlgId::kSm2PublicKeyHeader), std::end(Tokra::AlgId::kSm2PublicKeyHeader));
    Tokra::Append(m_publicKey, publicKey);
  } else {
    return false;
  }
  ByteVector entries;
  // Entries come out as common name, unit, organisation, and empty ones are left out. If all are
  // empty the subject is an empty SEQUENCE.
  for (auto [attribute, value] : {std::pair<u8, std::string_view>{0x03, commonName}, {0x0B, unit}, {0x0A, organisation}})
    if (!value.empty()) Tokra::Append(entries, NameEntry(attribute, value));
  m_subject = DerWrap(0x30, {entries});
  return true;
}

ByteVector CPkcs10_CertRequstInfo::GetBytes() const {
  return DerWrap(0x30, {kVersion, m_subject, m_publicKey, kNoAttributes});
}

bool CPkcs10::Init(KeyType type, std::string_view commonName, ByteView publicKey) {
  m_type = type;
  // SetSignData checks the signature against this size and the stored type, so Init has to run
  // before it.
  m_keySize = publicKey.size();
  return m_info.Init(type, commonName, {}, {}, publicKey);
}

bool CPkcs10::SetSignAlg(u32 hashFlag) {
  // An unsupported flag also clears an earlier algorithm, after which GetBytes returns the
  // unsigned form.
  m_signAlg = Tokra::SignatureAlgorithmId(hashFlag);
  return m_signAlg.has_value();
}

bool CPkcs10::SetSignData(ByteView signature) {
  const u8 noUnusedBits[] = {0x00};
  if (m_type == KEY_RSA) {
    if (signature.size() != m_keySize) return false;
    m_signature = DerWrap(0x03, {noUnusedBits, signature});
    return true;
  }
  // SM2: r is the first 32 bytes, s the 32 bytes from the middle on.
  if (signature.size() < kSm2KeySize || signature.size() % 2 != 0) return false;
  // The halves are located by the total size: with 64 bytes s starts at 32, with 128 bytes it
  // occupies 64 to 95 and the rest is ignored.
  const ByteVector der = Tokra::EncodeSm2Signature(signature.subspan(0, 32), signature.subspan(signature.size() / 2, 32));
  if (der.empty()) return false;
  m_signature = DerWrap(0x03, {noUnusedBits, der});
  return true;
}

ByteVector CPkcs10::GetBytes() const {
  const ByteVector info = m_info.GetBytes();
  // Both parts are needed; an algorithm without a signature, or the reverse, still yields the bare
  // info.
  if (!m_signAlg || !m_signature) return info;
  return DerWrap(0x30, {info, *m_signAlg, *m_signature});
}

std::optional<ByteVector> BuildRequest(KeyType type, std::string_view commonName, ByteView publicKey,
                                       ByteView signature, bool withSignature, u32 hashFlag) {
  CPkcs10 request;
  if (!request.Init(type, commonName, publicKey)) return std::nullopt;
  // The two failures differ: an unsupported hash flag skips the signature and leaves an unsigned
  // request, while a refused signature yields no request.
  if (withSignature && request.SetSignAlg(hashFlag) && !request.SetSignData(signature)) return std::nullopt;
  return request.GetBytes();
}

}  // namespace RezaZad

namespace {

std::string_view NameView(const char* name, Tokra::u32 length) {
  return name == nullptr ? std::string_view() : std::string_view(name, length);
}

}  // namespace

KRN_API int Ossl_PackageP10(const char* commonName, Tokra::u32 nameLength, const Tokra::u8* publicKey,
                            Tokra::u32 keyLength, const Tokra::u8* signature, Tokra::u32 signatureLength,
                            Tokra::u32 hashFlag, Tokra::u8* der, Tokra::u32* derLength) {
  if (publicKey == nullptr || (commonName == nullptr && nameLength > 0)) return 0;
  // Every flag other than SM3 means RSA here, so a 64-byte key with another flag is refused in
  // Init.
  const RezaZad::KeyType type = hashFlag == Tokra::HASH_FLAG_SM3 ? RezaZad::KEY_SM2 : RezaZad::KEY_RSA;
  const bool withSignature = signature != nullptr;
  const std::optional<RezaZad::ByteVector> request =
      RezaZad::BuildRequest(type, NameView(commonName, nameLength), {publicKey, keyLength},
                            {signature, withSignature ? signatureLength : 0}, withSignature, hashFlag);
  return request ? Tokra::CopyToCaller(*request, der, derLength) : 0;
}

KRN_API int NMBQ_PackageP10(const char* commonName, Tokra::u32 nameLength, const Tokra::u8* publicKey,
                            Tokra::u32 keyLength, const Tokra::u8* signature, Tokra::u32 signatureLength,
                            int signatureNid, Tokra::u8* der, Tokra::u32* derLength) {
  // 0 stands for a NID without a hash flag and is refused below, so this variant does not fall
  // back to an unsigned request for an unknown algorithm.
  const Tokra::u32 hashFlag = Tokra::HashFlagOfSignatureNid(signatureNid);
  if (commonName == nullptr || nameLength > RezaZad::kNmbqNameLimit || publicKey == nullptr || hashFlag == 0 ||
      (keyLength != 64 && keyLength != 128 && keyLength != 256))
    return 0;
  const bool sm2 = hashFlag == Tokra::HASH_FLAG_SM3;
  // A 64-byte key can only be SM2, while SM2 also accepts the longer sizes and uses their first 64
  // bytes.
  if (!sm2 && keyLength == 64) return 0;
  // Capping an SM2 signature at 64 bytes changes where s is found: for 128 bytes s is read from 32
  // to 63 here, but from 64 to 95 in Ossl_PackageP10. A shorter one stays short and is refused.
  const bool withSignature = signature != nullptr;
  // The SM2 layout takes the first 64 key bytes as x and y, and r and s from the first 64 signature bytes.
  const std::optional<RezaZad::ByteVector> request = RezaZad::BuildRequest(
      sm2 ? RezaZad::KEY_SM2 : RezaZad::KEY_RSA, NameView(commonName, nameLength),
      {publicKey, sm2 ? RezaZad::kSm2KeySize : keyLength},
      {signature, !withSignature ? 0 : sm2 ? std::min<Tokra::u32>(signatureLength, 64) : signatureLength},
      withSignature, hashFlag);
  return request ? Tokra::CopyToCaller(*request, der, derLength) : 0;
}
