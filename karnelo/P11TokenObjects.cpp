/*
 * Serves objects, encryption, digests, signatures, key pairs and encodings by passing the calls to
 * the shared object list, the cipher engine, the token layer (TokraT_) or the software helpers
 * (Ossl_). The code here checks arguments, fits lengths to 32 bits and turns the helpers' results
 * into provider codes. Signing reads the key's slot and number from the object list and then signs
 * on the token; verification uses the token for a nonzero key number and otherwise the caller's
 * public-key blob. Searches, digests and encryption keep state between calls, so their Init comes
 * first and their Final last.
 */
#include "karnelo/P11TokenObjects.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/OsslDigest.h"
#include "karnelo/OsslEncode.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/P11Frame.h"
#include "karnelo/P11ObjectList.h"
#include "karnelo/TokraObjectStore.h"

using namespace Tokra;

namespace {

// The attribute whose single byte gives the key's number on the token; P11_TOKEN_Sign takes 0 as
// having no token key.
constexpr CK_ATTRIBUTE_TYPE KEY_NUMBER_ATTRIBUTE = 0x80000002;
constexpr CK_MECHANISM_TYPE VENDOR_SHA1_RSA = 0x80130000;
constexpr u32 HASH_OTHER = 0x200000;
// Room for the longest digest and DigestInfo (SHA-512: 64 and 83 bytes).
constexpr u32 DIGEST_ROOM = 128;
// Three areas of 256 bytes: a header with the lengths, the modulus and the exponent.
constexpr u32 PUBLIC_BLOB_SIZE = 768;
constexpr u32 PUBLIC_AREA = 256;
constexpr u32 EC_EXPORT = KEY_FLAG_PUBLIC | KEY_FLAG_MODULUS_ONLY;
constexpr u32 CKR_MECHANISM_INVALID_VALUE = 0x70;

// These 18 bytes and a 16-byte hash behind them make up the 34-byte input that P11_TOKEN_Sign
// looks for.
const u8 kMd5DigestInfo[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                               0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

struct HashedMechanism {
  CK_MECHANISM_TYPE mechanism;
  u32 flag;
};
// The hash flag each signing mechanism hands to the token layer. CKM_RSA_PKCS signs the caller's bytes as
// given, which the token layer's raw form does; its SM3 flag would select the SM2 signing command.
constexpr HashedMechanism kSignFlags[] = {
    {CKM_RSA_PKCS, SIGN_RAW_HASH},       {CKM_MD5_RSA_PKCS, HASH_MD5},         {CKM_SHA1_RSA_PKCS, HASH_SHA1},
    {CKM_SHA256_RSA_PKCS, HASH_SHA256}, {CKM_SHA384_RSA_PKCS, HASH_SHA384}, {CKM_SHA512_RSA_PKCS, HASH_SHA512},
    {VENDOR_SHA1_RSA, HASH_OTHER},
};

// Answers null for a mechanism outside the table, which P11_TOKEN_Sign reports as an invalid
// mechanism. The pointer leads into constant data and stays valid.
const HashedMechanism* SignFlag(CK_MECHANISM_TYPE mechanism) {
  for (const HashedMechanism& m : kSignFlags)
    if (m.mechanism == mechanism) return &m;
  return nullptr;
}

// Leaves out CKM_MD5_RSA_PKCS, which P11_TOKEN_Verify therefore names beside it.
bool TokenHashes(CK_MECHANISM_TYPE m) {
  return m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// A null or zero-length parameter counts as not set, and only the first byte is read. The
// mechanism itself must not be null; both callers test that first.
bool FirstParameterByteSet(const CK_MECHANISM* mechanism) {
  return mechanism->pParameter != nullptr && mechanism->ulParameterLen > 0 &&
         *static_cast<const u8*>(mechanism->pParameter) != 0;
}

// Throws where a plain cast would lose the upper half: 0x100000000 would turn into a length of 0.
u32 ToU32(CK_ULONG length) {
  if (length > 0xFFFFFFFFu) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return static_cast<u32>(length);
}

// The bytes 00 01 00 00 give 256. The middle bytes stay below 2^24 and fit an int, but the top
// byte is cast before its shift because 0x80 << 24 would not.
u32 Le32(const u8* p) { return static_cast<u32>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The modulus and exponent of a 768-byte public-key blob, lengths checked against their areas.
struct BlobKey {
  // Both pointers lead into the caller's blob and own nothing, so the blob has to outlive the
  // BlobKey.
  const u8* modulus;
  u32 modulusLength;
  const u8* exponent;
  u32 exponentLength;
};
// Takes the lengths from offsets 4 and 8, the modulus from 256 and the exponent from 512. The
// blob's own size cannot be checked here, so the caller must supply all 768 bytes.
BlobKey ReadBlob(const u8* blob) {
  const BlobKey key{blob + PUBLIC_AREA, Le32(blob + 4), blob + 2 * PUBLIC_AREA, Le32(blob + 8)};
  // A modulus length of 257 would run into the exponent area, and the same exponent length past
  // the end of the blob. A zero length is refused as well.
  if (key.modulusLength == 0 || key.modulusLength > PUBLIC_AREA || key.exponentLength == 0 ||
      key.exponentLength > PUBLIC_AREA)
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_DATA);
  return key;
}

// The signed block under the blob's public key (PKCS #1 v1.5), or empty when it does not open.
SecretBytes Recovered(const u8* blob, const u8* signature, u32 signatureLength) {
  const BlobKey key = ReadBlob(blob);
  // ReadBlob has limited the modulus to 256 bytes, so one RSA block fits.
  SecretBytes block(PUBLIC_AREA);
  const int n = Ossl_RsaPublic_crypt(key.modulus, key.modulusLength, key.exponent, key.exponentLength, signature,
                                     signatureLength, block.data(), static_cast<i32>(0x80000001u));
  // Only the n bytes written are passed on, so the size of the result is the length of the
  // recovered data. Both callers rely on size 0 meaning failure.
  return n > 0 ? SecretBytes(block.data(), static_cast<u32>(n)) : SecretBytes();
}

// The value starts at 0, so an attribute that the list leaves unfilled reads as not set.
u8 KeyByte(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
  u8 value = 0;
  CK_ATTRIBUTE entry = {type, &value, 1};
  ObjectList().GetAttribute(key, &entry, 1, true);
  return value;
}

// A 64-bit caller length as the room of a 32-bit inner call, and the written length back.
template <class Call>
u32 WithRoom(u64* length, Call call) {
  // Thrown before the inner call, so nothing has been written yet when the length pointer is null.
  if (length == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  // A room of 0x100000000 is lowered to 0xFFFFFFFF; a plain cast would make it 0. The length is
  // written back whatever code the call returns, but stays as it was when the call throws.
  u32 room = *length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(*length);
  const u32 result = call(&room);
  *length = room;
  return result;
}

}  // namespace

namespace Tokra {

// The engine looks up keys through the object list, so the list is bound before the engine is
// first handed out. With call_once, threads that arrive together wait until the binding is done.
// Code in this file should reach the engine through here and not through g_AlgCipher.
CAlgCipher& ProviderEngine() {
  static std::once_flag bound;
  std::call_once(bound, [] { g_AlgCipher.SetObjectList(&ObjectList()); });
  return g_AlgCipher;
}

}  // namespace Tokra

// Objects.

KRN_API u32 P11_TOKEN_GetAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count) {
  // The answer is 0 whenever the list call returns, so a failure reaches the caller only as an
  // exception that ends in Frame. The other entries that forward to the object list work the same
  // way.
  return Frame({"P11_TOKEN_GetAttribute Error=%08X\n"}, [&] {
    ObjectList().GetAttribute(handle, templ, count, true);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_SetAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  return Frame({"P11_TOKEN_SetAttribute Error=%08X\n"}, [&] {
    ObjectList().SetAttribute(handle, templ, count);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_RemoveAttribute(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  return Frame({"P11_TOKEN_RemoveAttribute Error=%08X\n"}, [&] {
    ObjectList().RemoveAttribute(handle, templ, count);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_CreateObjcet(CK_SLOT_ID slot, u64 session, const CK_ATTRIBUTE* templ, CK_ULONG count,
                                   CK_OBJECT_HANDLE* handle) {
  return Frame({"P11_TOKEN_CreateObjcet Error=%08X\n"}, [&] {
    ObjectList().CreateObject(slot, session, templ, count, handle);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_CreateTokenObjcet(CK_SLOT_ID slot, u32 flags, u32* index, const u8* data, u32 length,
                                        u32 keyPairMask) {
  // Goes straight to the token layer and does not touch the object list, unlike
  // P11_TOKEN_CreateObjcet. The caller gets an index and not an object handle.
  return Frame({"P11_TOKEN_CreateTokenObjcet Error=%08X\n"}, [&] {
    return TokraT_CreateObject(static_cast<u32>(slot), flags, index, data, length, keyPairMask);
  });
}

KRN_API u32 P11_TOKEN_DeleteObject(CK_OBJECT_HANDLE handle) {
  return Frame({"P11_TOKEN_DeleteObject Error=%08X\n"}, [&] {
    ObjectList().DeleteObject(handle);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_GetObjectSize(CK_OBJECT_HANDLE handle, CK_ULONG* size) {
  return Frame({"P11_TOKEN_GetObjectSize Error=%08X\n"}, [&] {
    // Has to be tested here, because the pointer is written in this function and not by the list.
    if (size == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    *size = ObjectList().GetObjectSize(handle);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_FindObjectsInit(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  // No search handle goes back to the caller, and the two calls that follow name no slot. The list
  // has to remember the search, so the order is this call, P11_TOKEN_FindObjects, then
  // P11_TOKEN_FindObjectsFinal.
  return Frame({"P11_TOKEN_FindObjectsInit Error=%08X\n"}, [&] {
    ObjectList().FindObjectsInit(slot, templ, count);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_FindObjects(CK_OBJECT_HANDLE* found, CK_ULONG capacity, CK_ULONG* count) {
  return Frame({"P11_TOKEN_FindObjects Error=%08X\n"}, [&] {
    ObjectList().FindObejcts(found, capacity, count);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_FindObjectsFinal() {
  return Frame({"P11_TOKEN_FindObjectsFinal Error=%08X\n"}, [] {
    ObjectList().FindObjectsFinal();
    return 0u;
  });
}

// Encryption.

KRN_API u32 P11_TOKEN_EncryptInit(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // The context belongs to the caller, who passes the same one to the update and final calls.
  return Frame({"P11_TOKEN_EncryptInit Error=%08X\n"},
               [&] { return ProviderEngine().ALG_EncryptInit(context, mechanism, key); });
}

KRN_API u32 P11_TOKEN_EncryptUpdate(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output,
                                    u32* outputLength) {
  return Frame({"P11_TOKEN_EncryptUpdate Error=%08X\n"},
               [&] { return ProviderEngine().ALG_EncryptUpdate(context, input, length, output, outputLength); });
}

// The engine's own code: a Final that fails (data that does not fill a block, a token failure) is reported.
KRN_API u32 P11_TOKEN_EncryptFinal(CK_DEVALG_DATA* context, u8* output, u32* outputLength) {
  return Frame({"P11_TOKEN_EncryptFinal Error=%08X\n"},
               [&] { return ProviderEngine().ALG_EncrypFinal(context, output, outputLength); });
}

KRN_API u32 P11_TOKEN_DecryptInit(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Frame({"P11_TOKEN_DecryptInit Error=%08X\n"}, [&] {
    ProviderEngine().ALG_DecryptInit(context, mechanism, key);
    return 0u;
  });
}

// Decryption through the provider is not offered.
KRN_API u32 P11_TOKEN_Decrypt() { return TOKRA_ERR_NOT_SUPPORTED; }
// This entry and the next still fill their places in the function table.
KRN_API u32 P11_TOKEN_DecryptUpdate() { return TOKRA_ERR_NOT_SUPPORTED; }
KRN_API u32 P11_TOKEN_DecryptFinal() { return TOKRA_ERR_NOT_SUPPORTED; }

// Digests.

KRN_API u32 P11_TOKEN_DigestInit(void*, void** handle, CK_MECHANISM_TYPE type) {
  // Maps the mechanism to the helper's own hash number, for example CKM_SHA256 to 4. An unknown
  // type returns before Frame is entered and before the handle is looked at.
  u32 hashId = 0;
  switch (type) {
    case CKM_MD5: hashId = 2; break;
    case CKM_SHA_1: hashId = 3; break;
    case CKM_SHA256: hashId = 4; break;
    case CKM_SHA384: hashId = 5; break;
    case CKM_SHA512: hashId = 6; break;
    default: return CKR_MECHANISM_INVALID_VALUE;
  }
  return Frame({"P11_TOKEN_DigestInit Error=%08X\n"}, [&] {
    if (handle == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    // The digest helpers answer 1 for success, the provider 0, so each result is translated. The
    // handle written here has to be given to P11_TOKEN_Digest or P11_TOKEN_DigestFinal to be
    // freed.
    return Ossl_DigestInit(handle, hashId) == 1 ? 0u : TOKRA_ERR_FUNCTION_FAILED;
  });
}

// The final step frees the handle whatever happens before it.
KRN_API u32 P11_TOKEN_Digest(void*, void* handle, const u8* data, u32 length, u8* digest, u32* digestLength) {
  return Frame({"P11_TOKEN_Digest Error=%08X\n"}, [&] {
    // The result is kept and not returned at once, because the final step below must still run.
    // The handle is used up after this call and must not go to P11_TOKEN_DigestFinal.
    const bool fed = Ossl_DigestUpdate(handle, data, length) == 1;
    // Starts at 0, so that is the length told when the final step writes none. The incoming value
    // of digestLength is not read: the digest buffer has to be large enough for the hash, 64 bytes
    // for SHA-512.
    u32 produced = 0;
    const bool finished = Ossl_DigestFinal(handle, digest, &produced) == 1;
    if (digestLength != nullptr) *digestLength = produced;
    return fed && finished ? 0u : TOKRA_ERR_FUNCTION_FAILED;
  });
}

KRN_API u32 P11_TOKEN_DigestUpdate(void*, void* handle, const u8* data, u32 length) {
  // A failed update does not free the handle, so the caller still has to finish with
  // P11_TOKEN_DigestFinal.
  return Frame({"P11_TOKEN_DigestUpdate Error=%08X\n"},
               [&] { return Ossl_DigestUpdate(handle, data, length) == 1 ? 0u : TOKRA_ERR_FUNCTION_FAILED; });
}

KRN_API u32 P11_TOKEN_DigestFinal(void*, void* handle, u8* digest, u32* digestLength) {
  return Frame({"P11_TOKEN_DigestFinal Error=%08X\n"}, [&] {
    u32 produced = 0;
    const bool finished = Ossl_DigestFinal(handle, digest, &produced) == 1;
    if (digestLength != nullptr) *digestLength = produced;
    return finished ? 0u : TOKRA_ERR_FUNCTION_FAILED;
  });
}

// Signing and verification.

KRN_API u32 P11_TOKEN_Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, const u8* data, CK_ULONG length,
                           u8* signature, CK_ULONG* signatureLength) {
  // Works in order: check the key, choose the flag, prepare the bytes, sign into a local buffer,
  // copy out. The key checks come before the size query, so an unsuitable key is refused there
  // too.
  return Frame({"P11_TOKEN_Sign Error=%08X\n"}, [&]() -> u32 {
    if (mechanism == nullptr || signatureLength == nullptr || (data == nullptr && length > 0))
      LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    const u8 allowed = KeyByte(key, CKA_SIGN);
    const u8 keyNumber = KeyByte(key, KEY_NUMBER_ATTRIBUTE);
    // A key not marked for signing, or without a token key, signs nothing.
    if (allowed == 0 || keyNumber == 0) return TOKRA_ERR_NOT_SUPPORTED;
    const HashedMechanism* chosen = SignFlag(mechanism->mechanism);
    if (chosen == nullptr) return TOKRA_ERR_MECHANISM_INVALID;
    // A null signature only asks for the size. The answer is the largest room a signature can need
    // here, not the exact length for this key.
    if (signature == nullptr) {
      *signatureLength = SIGNATURE_ROOM;
      return 0;
    }
    const u32 slot = static_cast<u32>(ObjectList().GetSlotID(key));
    // For CKM_RSA_PKCS the table already holds SIGN_RAW_HASH, so the parameter changes nothing
    // there.
    u32 flag = chosen->flag | (FirstParameterByteSet(mechanism) ? SIGN_RAW_HASH : 0);
    const u32 dataLength = ToU32(length);
    const u8* bytes = data;
    u32 byteLength = dataLength;
    u8 digest[DIGEST_ROOM];
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    if (m == CKM_RSA_PKCS) {
      // 34 is 18 bytes of prefix and 16 of MD5 hash. The length is compared first, so memcmp does
      // not read past shorter data or touch a null pointer.
      if (dataLength == 34 && std::memcmp(data, kMd5DigestInfo, sizeof kMd5DigestInfo) == 0) {
        bytes = data + sizeof kMd5DigestInfo;
        byteLength = 16;
        // Replaces the raw flag and is not added to it: the token gets the bare 16 bytes and
        // builds the DigestInfo around them itself. Other input goes down unchanged with the raw
        // flag.
        flag = HASH_MD5;
      }
    } else {
      // The token signs the DigestInfo of the hash it is given (the flag names the hash): the hash is made
      // here, for the hash-and-sign mechanisms as for the vendor one (SHA-1).
      byteLength = sizeof digest;
      // The final 1 asks for the bare hash, as the raw switch does in P11_TOKEN_Verify. The length
      // goes in as the room of 128 and comes back as the hash length, 32 for SHA-256. The vendor
      // mechanism is hashed under the standard SHA-1 one.
      const u32 result = CAlgCipher::X_CalcDigest(m == VENDOR_SHA1_RSA ? CKM_SHA1_RSA_PKCS : m, data, dataLength,
                                                  digest, &byteLength, 1);
      if (result != 0) return result;
      bytes = digest;
    }
    // The token writes here and not into the caller's buffer, whose room has not been compared
    // yet.
    u8 produced[SIGNATURE_ROOM];
    u32 producedLength = sizeof produced;
    const u32 result = TokraT_RsaSign(slot, keyNumber, flag, bytes, byteLength, produced, &producedLength);
    if (result != 0) return result;
    // The room has to be read before the length is overwritten. With room for 128 bytes and a
    // signature of 256, the caller gets the length 256 and the too-small code, and the signature
    // buffer stays untouched.
    const CK_ULONG room = *signatureLength;
    *signatureLength = producedLength;
    if (room < producedLength) return TOKRA_ERR_BUFFER_TOO_SMALL;
    std::memcpy(signature, produced, producedLength);
    return 0;
  });
}

KRN_API u32 P11_TOKEN_Verify(CK_SLOT_ID slot, u8 keyNumber, const u8* publicKey, const CK_MECHANISM* mechanism,
                             const u8* signature, u32 signatureLength, const u8* data, CK_ULONG dataLength) {
  // First builds the block that the signature should contain, then has it compared by the token or
  // compares it here.
  return Frame({"P11_TOKEN_Verify Error=%08X\n"}, [&]() -> u32 {
    if (mechanism == nullptr || signature == nullptr || (data == nullptr && dataLength > 0))
      LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    // As in signing: a parameter whose first byte is set means a bare hash, otherwise the DigestInfo.
    const u8 rawSwitch = FirstParameterByteSet(mechanism) ? 1 : 0;
    std::vector<u8> expected;
    if (m == CKM_MD5_RSA_PKCS || TokenHashes(m)) {
      u8 digest[DIGEST_ROOM];
      u32 digestLength = sizeof digest;
      // For SHA-256 this gives 32 bytes with the switch set, and 51 without it, since the
      // DigestInfo puts 19 bytes in front of the hash.
      const u32 result = CAlgCipher::X_CalcDigest(m, data, ToU32(dataLength), digest, &digestLength, rawSwitch);
      if (result != 0) return result;
      expected.assign(digest, digest + digestLength);
    } else if (m == CKM_RSA_PKCS || m == VENDOR_SHA1_RSA) {
      // No hash is made here: the caller's bytes are the expected block.
      expected.assign(data, data + dataLength);
    } else {
      return TOKRA_ERR_MECHANISM_INVALID;
    }
    // Key number 0 stands for no token key; the public-key blob is used only then. With neither of
    // them the call is not supported.
    if (keyNumber != 0) {
      u32 expectedLength = static_cast<u32>(expected.size());
      return TokraT_RsaVerify(static_cast<u32>(slot), keyNumber, 0, signature, signatureLength, expected.data(),
                              &expectedLength);
    }
    if (publicKey == nullptr) return TOKRA_ERR_NOT_SUPPORTED;
    const SecretBytes block = Recovered(publicKey, signature, signatureLength);
    // Recovered answers with an empty block when a signature does not open. Without the test for
    // empty, zero bytes of data would therefore match such a signature.
    const bool same = block.size() == expected.size() && !expected.empty() &&
                      std::memcmp(block.data(), expected.data(), expected.size()) == 0;
    return same ? 0u : TOKRA_ERR_SIGNATURE_INVALID;
  });
}

KRN_API u32 P11_TOKEN_VerifyRecover(CK_SLOT_ID slot, u8 keyNumber, const u8* publicKey, const u8* signature,
                                    u32 signatureLength, u8* out, CK_ULONG* outLength) {
  return Frame({"P11_TOKEN_VerifyRecover Error=%08X\n"}, [&]() -> u32 {
    if (signature == nullptr || out == nullptr || outLength == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    // Lowered to the 32-bit maximum as in WithRoom, which does not fit here because the length is
    // only written back in some of the cases.
    const u32 room = *outLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(*outLength);
    if (keyNumber != 0) {
      // The token layer tells the length needed also when it raises "too small".
      u32 length = room;
      try {
        const u32 result =
            TokraT_RsaVerify(static_cast<u32>(slot), keyNumber, 0xFF0000, signature, signatureLength, out, &length);
        *outLength = length;
        return result;
      } catch (const LGN::CLgnException& e) {
        // Only for this code is the length known to be the one needed; for other exceptions the
        // caller's value is left alone.
        if (e.GetCode() == TOKRA_ERR_BUFFER_TOO_SMALL) *outLength = length;
        // Passed on unchanged so that Frame answers with the original code.
        throw;
      }
    }
    if (publicKey == nullptr) return TOKRA_ERR_NOT_SUPPORTED;
    const SecretBytes block = Recovered(publicKey, signature, signatureLength);
    // Size 0 means that the signature did not open under this key.
    if (block.size() == 0) return TOKRA_ERR_SIGNATURE_INVALID;
    *outLength = block.size();
    // The length is already set at this point, so the caller learns the needed size while the
    // buffer stays unwritten.
    if (block.size() > room) return TOKRA_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, block.data(), block.size());
    return 0;
  });
}

KRN_API u32 P11_TOKEN_Sign_TALV(CK_SLOT_ID slot, S_TALV_SIGN_REQUEST* request) {
  return Frame({"P11_TOKEN_Sign_TALV Error=%08X\n"},
               [&] { return TokraT_RsaSign_talv(static_cast<u32>(slot), request); });
}

KRN_API u32 P11_TOKEN_Sign_TALV_Token(CK_SLOT_ID slot, u32 keyNumber, u32 flags, const u8* data, u32 length,
                                      u8* signature, u32* signatureLength) {
  // Key number, flags and data go down as given, without the object lookup, the mechanism table or
  // the hashing of P11_TOKEN_Sign. The caller has to prepare the data to suit the flags. This
  // entry is not in the function table.
  return Frame({"P11_TOKEN_Sign_TALV_Token Error=%08X\n"}, [&] {
    return TokraT_RsaSign(static_cast<u32>(slot), keyNumber, flags, data, length, signature, signatureLength);
  });
}

// Key pairs.

KRN_API u32 P11_TOKEN_GeneratePairKey(CK_SLOT_ID slot, u32 bits, void* keyData, u32 reserved, u8* keyNumber,
                                      u8* publicKey, u32* publicLength) {
  // Generates the pair on the token, exports the public blob and copies one part of it to the
  // caller. The presence of keyData decides which export is asked for and where the part starts.
  return Frame({"P11_TOKEN_GeneratePairKey Error=%08X\n"}, [&] {
    // The incoming value of publicLength is not read, so publicKey needs room for the largest
    // part, 256 bytes.
    if (keyNumber == nullptr || publicKey == nullptr || publicLength == nullptr)
      LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    const u32 s = static_cast<u32>(slot);
    u32 number = 0;
    u32 result = TokraT_GeneratePairKey(s, &number, bits, keyData, reserved);
    *keyNumber = static_cast<u8>(number);
    SecretBytes exported(KEY_BLOB_PRIVATE_SIZE);
    u32 length = KEY_BLOB_PRIVATE_SIZE;
    u32 offset = 0;
    if (keyData != nullptr) {
      result = TokraT_ExportPairKey(s, number, KEY_FLAG_PUBLIC, exported.data(), &length);
      // A blob of 768 bytes has its second area at 768 / 3 = 256.
      offset = length / 3;
    } else {
      TokraT_ExportPairKey(s, number, EC_EXPORT, exported.data(), &length);
      offset = length / 3 + 1;  // behind the point-format byte
    }
    // The part's length comes from the token: it must lie inside the exported blob.
    const u32 partLength = Le32(exported.data() + 4);
    // The part may take 256 bytes from offset 256, but only 255 from offset 257, as it has to end
    // within its area. The blob length is tested first because the subtraction is meaningful only
    // for a blob of 768 bytes.
    if (length != PUBLIC_BLOB_SIZE || partLength > PUBLIC_AREA - (offset - PUBLIC_AREA)) {
      // An error from the token is kept; the invalid-data code is used only when there was none.
      if (result == 0) result = TOKRA_ERR_INVALID_DATA;
      *publicLength = 0;
      return result;
    }
    std::memcpy(publicKey, exported.data() + offset, partLength);
    *publicLength = partLength;
    return result;
  });
}

KRN_API u32 P11_TOKEN_GeneratePairKey_1(CK_SLOT_ID slot, u32* keyNumber, u32 bits, void* keyData, u32 reserved) {
  // Only generates: the public key has to be fetched with P11_TOKEN_ExportPairKey.
  return Frame({"P11_TOKEN_GeneratePairKey_1 Error=%08X\n"},
               [&] { return TokraT_GeneratePairKey(static_cast<u32>(slot), keyNumber, bits, keyData, reserved); });
}

KRN_API u32 P11_TOKEN_GeneratePairKeyEx(CK_SLOT_ID slot, u32 kind, S_DEV_KEYPAIRINFO* records, u32* keyNumber,
                                        u32* secondKeyNumber) {
  return Frame({"P11_TOKEN_GeneratePairKeyEx Error=%08X\n"}, [&] {
    return TokraT_GeneratePairKeyEx(static_cast<u32>(slot), kind, records, keyNumber, secondKeyNumber);
  });
}

KRN_API u32 P11_TOKEN_ExportPairKey(CK_SLOT_ID slot, u32 keyNumber, u32 flags, u8* out, u32* outLength) {
  return Frame({"P11_TOKEN_ExportPairKey Error=%08X\n"},
               [&] { return TokraT_ExportPairKey(static_cast<u32>(slot), keyNumber, flags, out, outLength); });
}

// Encodings.

KRN_API u32 P11_TOKEN_SignPKCS7(const u8* certificate, u32 certificateLength, const u8* signature,
                                u32 signatureLength, const u8* content, u32 contentLength, u8* der, u64* derLength) {
  // The signature is an input, so it has to be made beforehand, for instance with P11_TOKEN_Sign;
  // this call only packs it with the certificate and the content.
  return Frame({"P11_TOKEN_SignPKCS7 Error=%08X\n"}, [&] {
    return WithRoom(derLength, [&](u32* room) {
      // The packer answers nonzero for success, the reverse of the provider's codes, hence the
      // translation.
      return Ossl_PackP7(certificate, certificateLength, signature, signatureLength, der, room, content,
                         contentLength) != 0
                 ? 0u
                 : TOKRA_ERR_GENERAL;
    });
  });
}

KRN_API u32 P11_TOKEN_Base64Encode(const u8* data, u32 length, char* text, u64* textLength) {
  return Frame({"P11_TOKEN_Base64Encode Error=%08X\n"}, [&] {
    // The encoder's result is passed on unchanged as the provider's code, while the decoder below
    // answers 1 for success and is translated.
    return WithRoom(textLength, [&](u32* room) { return Ossl_Base64Encode(data, length, text, room); });
  });
}

KRN_API u32 P11_TOKEN_Base64Decode(const char* text, u32 length, u8* data, u64* dataLength) {
  return Frame({"P11_TOKEN_Base64Decode Error=%08X\n"}, [&] {
    // The length goes in as the room in data and comes back as what the decoder reports, also when
    // decoding fails.
    return WithRoom(dataLength, [&](u32* room) {
      return Ossl_Base64Decode(text, length, data, room) == 1 ? 0u : TOKRA_ERR_FUNCTION_FAILED;
    });
  });
}
