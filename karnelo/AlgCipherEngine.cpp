/*
 * Runs encryption and decryption in the Init, Update, Final pattern, with all state of an
 * operation in the caller's CK_DEVALG_DATA. Init chooses one of three routes from the mechanism:
 * RSA and ECC by key index, the software ciphers of kSoft through an Ossl handle, or the vendor
 * block modes on the token; Update and Final follow that choice through mechanism and onToken. The
 * vendor modes keep leftover bytes and the chaining block in the context, while a software cipher
 * buffers for itself and only the length is mirrored. Final releases the key material and wipes
 * the context. X_CalcDigest stands apart and hashes in a single call.
 */
#include "karnelo/AlgCipherEngine.h"

#include <cstdlib>
#include <cstring>

#include "karnelo/Alg/AlgCipher.h"
#include "karnelo/Bin/KRNExcept.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/OsslDigest.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/TokraSign.h"
#include "karnelo/TokraKeyPair.h"

namespace Tokra {

// The shared instance. Operation state lives in the context passed to each call and not in this
// object, which supplies the object store.
CAlgCipher g_AlgCipher;

namespace {

constexpr char UNIT[] = "AlgCipher";
constexpr u32 VENDOR_CHAINED = 0x01;
constexpr u32 VENDOR_PADDED = 0x100;
constexpr CK_ATTRIBUTE_TYPE KEY_INDEX_ATTRIBUTE = 0x80000002;
// The ECC calls work in pieces: up to 16 plain bytes become up to 113 cipher bytes. The 2048-byte
// staging area therefore holds the plaintext of 128 pieces.
constexpr u32 ECC_PIECE_PLAIN = 16;
constexpr u32 ECC_PIECE_CIPHER = 113;
constexpr u32 ECC_STAGING = 2048;
constexpr u32 RSA_STAGING = 512;

// Needs a variable named op in scope, which becomes the function name in the exception.
#define FAIL(code, message) throw CKRNException((code), (message), UNIT, op, __LINE__)

bool IsVendor(u64 mechanism) {
  const u64 family = mechanism >> 16;
  // The mask drops bit 8, the padding flag, so the padded and unpadded forms both match.
  // 0x80110102 has family 0x8011 and low value 2, and is accepted.
  const u64 low = mechanism & 0xFEFF;
  return (family == 0x8011 || family == 0x8012) && (low == 1 || low == 2);
}

// Software mechanisms: the cipher id, and whether they pad.
struct SoftMechanism {
  CK_MECHANISM_TYPE mechanism;
  u32 cipherId, cipherId16;  // cipherId16 for a 16-byte triple-DES key
  u8 padded;
};
// Only the triple-DES rows have two different ids: in CBC a 24-byte key selects 9 and a 16-byte
// key 5.
constexpr SoftMechanism kSoft[] = {
    {CKM_RC2_ECB, 14, 14, 0},  {CKM_RC2_CBC, 13, 13, 0},  {CKM_RC2_CBC_PAD, 13, 13, 1}, {CKM_RC4, 17, 17, 0},
    {CKM_DES_ECB, 2, 2, 0},    {CKM_DES_CBC, 1, 1, 0},    {CKM_DES_CBC_PAD, 1, 1, 1},   {CKM_DES3_ECB, 10, 6, 0},
    {CKM_DES3_CBC, 9, 5, 0},   {CKM_DES3_CBC_PAD, 9, 5, 1},
};

const SoftMechanism* FindSoft(u64 mechanism) {
  for (const SoftMechanism& m : kSoft)
    if (m.mechanism == mechanism) return &m;
  return nullptr;
}

void ClearContext(CK_DEVALG_DATA* context) { WipeBytes(context, sizeof *context); }

// Clears the context, keeping it marked finished.
void Finish(CK_DEVALG_DATA* context) {
  // The wipe also drops the cipher and softKey pointers, so whatever they refer to has to be
  // released first.
  ClearContext(context);
  // Set after the wipe, which would clear it. The Updates refuse a context marked this way.
  context->finished = 1;
}

void Xor(u8* target, const u8* with, u64 length) {
  for (u64 i = 0; i < length; ++i) target[i] ^= with[i];
}

u32 Le32(const u8* p) { return static_cast<u32>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

}  // namespace

std::vector<u8> CAlgCipher::Attribute(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type, u32 capacity) {
  std::vector<u8> value(capacity, 0);
  CK_ATTRIBUTE entry = {type, value.data(), capacity};
  m_objects->GetAttribute(key, &entry, 1, true);
  // Cuts the buffer down to the length the object store reported.
  value.resize(entry.ulValueLen);
  return value;
}

// Copies an RSA key into one heap block for the software path: a 4-byte tag, the lengths at
// offsets 4, 8 and 12, then the modulus at 256, the public exponent at 512 and, when asked for,
// the private exponent at 768. Each number has room for 256 bytes, that is 2048 bits. If an
// attribute cannot be read, the store's code is returned and *block is left as it was. The caller
// owns the block and releases it with SoftKey_Final.
u32 CAlgCipher::SoftKey_Init(CK_OBJECT_HANDLE key, u8 withPrivate, u8** block) {
  const char* op = "SoftKey_Init";
  if (block == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  auto* area = static_cast<u8*>(std::calloc(1, SOFT_KEY_SIZE));
  if (area == nullptr) FAIL(TOKRA_ERR_HOST_MEMORY, "Host Memory!");
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT};
  const u32 count = withPrivate != 0 ? 3 : 2;
  for (u32 i = 0; i < count; ++i) {
    CK_ATTRIBUTE entry = {types[i], area + 256 * (i + 1), 256};
    const CK_RV code = m_objects->GetAttribute(key, &entry, 1, false);
    if (code != 0) {
      // The modulus or exponents read so far are wiped before the memory goes back to the heap.
      WipeBytes(area, SOFT_KEY_SIZE);
      std::free(area);
      return static_cast<u32>(code);
    }
    const u32 length = static_cast<u32>(entry.ulValueLen);
    std::memcpy(area + 4 + 4 * i, &length, 4);
  }
  std::memcpy(area, withPrivate != 0 ? "ME 4" : "ME 3", 4);
  *block = area;
  return 0;
}

void CAlgCipher::SoftKey_Final(u8** block) {
  // Accepting an empty pointer lets Final call this for every RSA or ECC context, including those
  // whose key is on the token.
  if (block == nullptr || *block == nullptr) return;
  WipeBytes(*block, SOFT_KEY_SIZE);
  std::free(*block);
  *block = nullptr;
}

// Direction 1 encrypts and 2 decrypts. The context is cleared and then filled according to the
// mechanism; the slot is not set here, so a caller that needs a slot other than the cleared value
// must set it after this call.
u32 CAlgCipher::Init(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, u8 direction) {
  const char* op = direction == 1 ? "ALG_EncryptInit" : "ALG_DecryptInit";
  if (context == nullptr || mechanism == nullptr || m_objects == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  const std::vector<u8> keyTypeValue = Attribute(key, CKA_KEY_TYPE, 8);
  CK_KEY_TYPE keyType = 0;
  std::memcpy(&keyType, keyTypeValue.data(), keyTypeValue.size() < 8 ? keyTypeValue.size() : 8);
  ClearContext(context);
  context->mechanism = mechanism->mechanism;
  context->parameter = mechanism->pParameter;
  context->parameterLength = mechanism->ulParameterLen;
  std::vector<u8> value;
  if (keyType != CKK_RSA && !(direction == 1 && keyType == CKK_EC)) value = Attribute(key, CKA_VALUE, 256);
  // Guarantees that the 16- or 32-byte key copy in the vendor branch stays inside the buffer,
  // however short the stored value is.
  value.resize(256, 0);
  context->direction = direction;
  context->blockSize = 8;
  context->keyHandle = key;
  const u64 m = mechanism->mechanism;
  if (m == CKM_RSA_PKCS || m == CKM_ECDSA) {
    // Index 0 means the key is not held on the token. An RSA key is then loaded into softKey, with
    // its private exponent only for decryption.
    context->keyIndex = Attribute(key, KEY_INDEX_ATTRIBUTE, 1).at(0);
    const std::vector<u8> publicPart = Attribute(key, m == CKM_RSA_PKCS ? CKA_MODULUS : CKA_EC_POINT, 256);
    if (m == CKM_RSA_PKCS) {
      if (context->keyIndex == 0 && SoftKey_Init(key, direction == 2 ? 1 : 0, &context->softKey) != 0) {
        if (direction == 1) FAIL(TOKRA_ERR_HANDLE_INVALID, "Invalid Handle!");
        // Decryption reports an unreadable key by a return code, where encryption throws. The
        // context stays uninitialised either way.
        return 0x82;
      }
      // The modulus length serves as block size, so an RSA encryption asks for exactly that much
      // output room.
      context->keyLength = context->blockSize = publicPart.size();
      if (context->blockSize == 0) FAIL(TOKRA_ERR_HANDLE_INVALID, "Invalid Handle!");
    } else {
      context->keyLength = context->blockSize = 256;
    }
    context->onToken = context->keyIndex != 0 ? 1 : 0;
    // ECC has no software route here, so it counts as on the token whatever its key index.
    if (m == CKM_ECDSA) context->onToken = 1;
  } else if (const SoftMechanism* soft = FindSoft(m); soft != nullptr) {
    const std::vector<u8> raw = Attribute(key, CKA_VALUE, 256);
    std::memcpy(context->key, raw.data(), raw.size());
    context->keyLength = raw.size();
    // The key length decides between two-key and three-key triple DES; for the other mechanisms
    // both ids are the same.
    context->cipherId = raw.size() == 16 ? soft->cipherId16 : soft->cipherId;
    context->padded = soft->padded;
    const u8* iv = static_cast<const u8*>(mechanism->pParameter);
    u32 effectiveBits = static_cast<u32>(raw.size() * 8);
    if (m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD) {
      // The parameter is the effective key bits (64-bit) followed by the IV.
      if (iv == nullptr || mechanism->ulParameterLen < 16) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
      // Copied out because the parameter bytes need not be aligned for a 64-bit read. The IV
      // starts right after these 8 bytes, which is why at least 16 are required.
      u64 bits = 0;
      std::memcpy(&bits, iv, 8);
      if (bits == 0 || bits > 1024) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
      effectiveBits = static_cast<u32>(bits);
      iv += 8;
    } else if (iv != nullptr && mechanism->ulParameterLen < 8) {
      FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
    }
    const int made = direction == 1 ? Ossl_EncryptInitEx(&context->cipher, context->cipherId, context->key, iv,
                                                         context->padded)
                                    : Ossl_DecryptInitEx(&context->cipher, context->cipherId, context->key, iv,
                                                         context->padded);
    if (made != 1) FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    // RC2 and RC4 take keys of varying length, which the init call above has no argument for, so
    // the key is set again with its length.
    if (m == CKM_RC2_ECB || m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD || m == CKM_RC4) {
      const int n = (m == CKM_RC2_CBC || m == CKM_RC2_CBC_PAD) ? static_cast<int>(effectiveBits / 8)
                                                                : static_cast<int>(context->keyLength);
      Ossl_RC2_SetKey(context->cipher, n, context->key, n * 8);
    }
  } else if (IsVendor(m)) {
    // 0x8011 stands for a 16-byte key and 0x8012 for a 32-byte one. With the low half 0x0101 the
    // mode is both chained and padded.
    const u32 keyLength = (m >> 16) == 0x8011 ? 16 : 32;
    std::memcpy(context->key, value.data(), keyLength);
    context->keyLength = keyLength;
    context->blockSize = 16;
    context->onToken = 1;
    context->chained = (m & 0xFF) == VENDOR_CHAINED ? 1 : 0;
    context->padded = (m & VENDOR_PADDED) != 0 ? 1 : 0;
    // Without a parameter the chaining block stays as the clearing above left it.
    if (mechanism->pParameter != nullptr) {
      if (mechanism->ulParameterLen < 16) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
      std::memcpy(context->chain, mechanism->pParameter, 16);
    }
  } else {
    FAIL(TOKRA_ERR_MECHANISM_INVALID, direction == 1 ? "Invalid Mechanism!" : "Mechanism Invalid!");
  }
  // Set last, so a context whose Init threw halfway is refused by the Updates.
  context->initialised = 1;
  return 0;
}

u32 CAlgCipher::ALG_EncryptInit(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Init(context, mechanism, key, 1);
}

u32 CAlgCipher::ALG_DecryptInit(CK_DEVALG_DATA* context, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Init(context, mechanism, key, 2);
}

// Sends whole 16-byte blocks to the token in pieces of at most TOKEN_PIECE bytes, which has to be
// a multiple of 16 for the chaining to line up. The chaining block stays in the context, so
// consecutive calls continue one stream. A token error is returned as it is, with *outputLength
// untouched; bad arguments and lengths throw.
u32 TokenMuitBLockCipher(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output, u32* outputLength) {
  const char* op = "TokenMuitBLockCipher";
  if (context == nullptr || outputLength == nullptr || (length > 0 && (input == nullptr || output == nullptr)))
    FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  const u32 block = static_cast<u32>(context->blockSize);
  if (block != 16 || length % block != 0) FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range!");
  // The private copy can be changed by the XOR below, and it keeps the ciphertext available for
  // chaining even when output and input are the same buffer.
  SecretBytes work(input, length);
  const bool encrypt = context->direction == 1;
  u32 offset = 0;
  while (offset < length) {
    const u32 piece = length - offset < TOKEN_PIECE ? length - offset : TOKEN_PIECE;
    // Only the first block of a piece is mixed with the chaining block here; the blocks inside the
    // piece are left to the token, which is given the mechanism.
    if (encrypt && context->chained != 0) Xor(work.data() + offset, context->chain, block);
    u32 written = piece;
    const u32 result = TokraT_DevAlgCalc(context->slot, context->direction, static_cast<u32>(context->mechanism),
                                         context->key, work.data() + offset, piece, output + offset, &written);
    if (result != 0) return result;
    // The token answers each piece with as many bytes as it was given; anything else would misplace the rest.
    if (written != piece) FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    if (context->chained != 0) {
      // The chaining block for the next piece is always the last ciphertext block of this one:
      // encrypting, it lies in the output; decrypting, in the work copy, since the output now
      // holds plaintext.
      if (encrypt) {
        std::memcpy(context->chain, output + offset + written - block, block);
      } else {
        Xor(output + offset, context->chain, block);
        std::memcpy(context->chain, work.data() + offset + written - block, block);
      }
    }
    offset += written;
  }
  *outputLength = length;
  return 0;
}

namespace {

// The pending bytes followed by the input bytes that complete the needed length.
SecretBytes Staging(const CK_DEVALG_DATA* context, const u8* input, u32 needed) {
  // Requires that no more bytes are pending than needed. With 5 pending bytes and 30 new ones the
  // total is 35 and needed is 32: the 5 go first, followed by 27 from the input.
  SecretBytes staging(needed);
  const u32 held = static_cast<u32>(context->pendingLength);
  if (held > 0) std::memcpy(staging.data(), context->pending, held);
  if (needed > held) std::memcpy(staging.data() + held, input, needed - held);
  return staging;
}

// Final of RSA and ECC: nothing is held back; the key block goes. False for the other mechanisms.
bool FinishedPublicKey(CK_DEVALG_DATA* context, u32* outputLength) {
  if (context->initialised != 1 || (context->mechanism != CKM_RSA_PKCS && context->mechanism != CKM_ECDSA))
    return false;
  CAlgCipher::SoftKey_Final(&context->softKey);
  Finish(context);
  if (outputLength != nullptr) *outputLength = 0;
  return true;
}

// The name and message texts by which the two Finals differ in their shared room check.
struct FinalTexts {
  const char* op;
  const char* tooSmall;
  const char* range;
};

// Checks the caller's room for the needed length of a Final; false when the caller only asked for it.
bool FinalRoom(CK_DEVALG_DATA* context, u32 needed, const u8* output, u32* outputLength, const FinalTexts& texts) {
  // Takes the caller's name, so that the exception names the Final that was called.
  const char* op = texts.op;
  if (outputLength == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  // A length query changes nothing in the context, so Final can be called again with a buffer. The
  // same holds after the too-small error below.
  if (output == nullptr) {
    *outputLength = needed;
    return false;
  }
  if (*outputLength < needed) FAIL(TOKRA_ERR_BUFFER_TOO_SMALL, texts.tooSmall);
  // The token ciphers whole blocks only: data that ends inside a block cannot be finished unpadded.
  if (context->onToken != 0 && needed % context->blockSize != 0) {
    // Unlike a buffer that is too small, a partial block cannot be put right by calling again, so
    // the operation ends here.
    Finish(context);
    FAIL(TOKRA_ERR_DATA_LEN_RANGE, texts.range);
  }
  return true;
}

// Keeps what this update did not cipher for the next one.
void KeepRest(CK_DEVALG_DATA* context, const u8* input, u32 length, u32 total, u32 needed) {
  // With nothing ciphered the input is added to the pending bytes. Otherwise all earlier pending
  // bytes went out through Staging, and the rest comes from the end of the input alone: 5 pending
  // and 30 new bytes with 32 ciphered leave the last 3.
  if (needed == 0) {
    std::memcpy(context->pending + context->pendingLength, input, length);
    context->pendingLength += length;
  } else {
    const u32 rest = total - needed;
    std::memmove(context->pending, input + length - rest, rest);
    context->pendingLength = rest;
  }
}

}  // namespace

// Works out the output size first, so that a call without an output buffer answers it and consumes
// nothing. RSA and ECC treat each call as a complete operation; the block ciphers write whole
// blocks and carry the remainder over to the next call.
u32 CAlgCipher::ALG_EncryptUpdate(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output,
                                  u32* outputLength) {
  const char* op = "ALG_EncryptUpdate";
  if (context == nullptr || context->initialised != 1 || context->finished != 0 || context->direction != 1)
    FAIL(TOKRA_ERR_NOT_INITIALIZED, "Not Initialized!");
  if (input == nullptr && length > 0) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  const u64 m = context->mechanism;
  const u32 block = static_cast<u32>(context->blockSize);
  // In 64 bits: a length near 4 GiB must not wrap the sums below the caller's room.
  const u64 wideTotal = context->pendingLength + static_cast<u64>(length);
  if (wideTotal > 0xFFFFFFFFu) FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range Failed!");
  const u32 total = static_cast<u32>(wideTotal);
  // Rounded down to whole blocks: 35 bytes with a block of 16 give 32.
  u64 wide = total - total % block;
  if (m == CKM_RSA_PKCS) wide = block;
  if (m == CKM_RC4) wide = length;  // a stream cipher writes all it is given
  // Rounds up to whole pieces: 20 input bytes make two pieces and ask for 226 bytes of room.
  if (m == CKM_ECDSA) wide = ((length + u64{ECC_PIECE_PLAIN} - 1) / ECC_PIECE_PLAIN) * ECC_PIECE_CIPHER;
  if (wide > 0xFFFFFFFFu) FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range Failed!");
  const u32 needed = static_cast<u32>(wide);
  if (output == nullptr) {
    if (outputLength == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
    *outputLength = needed;
    return 0;
  }
  if (outputLength == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  if (*outputLength < needed) FAIL(TOKRA_ERR_BUFFER_TOO_SMALL, "Buffer too small!");
  if (m == CKM_ECDSA) {
    if (context->onToken == 0) FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    // Each piece writes at most its own 113 bytes, which the size query counted: no input, no piece.
    u32 sum = 0;
    for (u32 i = 0, offset = 0; offset < length; ++i, offset += ECC_PIECE_PLAIN) {
      const u32 piece = length - offset < ECC_PIECE_PLAIN ? length - offset : ECC_PIECE_PLAIN;
      u32 written = ECC_PIECE_CIPHER;
      const u32 result =
          TokraT_EccEncrypt(context->slot, context->keyIndex, input + offset, piece, output + ECC_PIECE_CIPHER * i,
                            &written);
      if (result != 0) return result;
      sum += written;
    }
    *outputLength = sum;
    return 0;
  }
  if (m == CKM_RSA_PKCS) {
    if (context->onToken != 0) {
      return TokraT_RsaEncrypt(context->slot, context->keyIndex, input, length, output, outputLength);
    }
    const u8* key = context->softKey;
    if (key == nullptr) FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    // The offsets follow the layout of SoftKey_Init: lengths at 4 and 8, modulus at 256, public
    // exponent at 512.
    const int written = Ossl_RsaPublic_crypt(key + 256, Le32(key + 4), key + 512, Le32(key + 8), input, length,
                                             output, 1);
    if (written <= 0) FAIL(TOKRA_ERR_ENCRYPTED_DATA_INVALID, "Encrypted Data Invalid!");
    *outputLength = static_cast<u32>(written);
    return 0;
  }
  if (context->onToken == 0) {
    int written = 0;
    if (Ossl_EncryptUpdate(context->cipher, output, &written, input, static_cast<int>(length)) != 1)
      FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    *outputLength = static_cast<u32>(written);
    // The cipher keeps its own partial block; only its length is followed here.
    if (m != CKM_RC4) context->pendingLength = total % block;
    return 0;
  }
  if (needed != 0) {
    const SecretBytes staging = Staging(context, input, needed);
    const u32 result = TokenMuitBLockCipher(context, staging.data(), needed, output, outputLength);
    if (result != 0) FAIL(result, "Chipher Failed!");
    // Runs only once the token call has succeeded, so a failure leaves the pending bytes as they
    // were.
    KeepRest(context, input, length, total, needed);
  } else {
    KeepRest(context, input, length, total, 0);
    *outputLength = 0;
  }
  return 0;
}

u32 CAlgCipher::ALG_EncrypFinal(CK_DEVALG_DATA* context, u8* output, u32* outputLength) {
  const char* op = "ALG_EncrypFinal";
  if (context == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  if (FinishedPublicKey(context, outputLength)) return 0;
  const u32 block = static_cast<u32>(context->blockSize);
  const u32 n = static_cast<u32>(context->pendingLength);
  u32 needed = n;
  if (context->padded != 0) {
    // Padding always adds at least one byte, so a full extra block is needed when nothing is
    // pending: with a block of 16, n = 13 gives 16 and n = 0 gives 16 too.
    needed = (n / block + 1) * block;
  } else if (block <= n || context->initialised != 1) {
    FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range Failed!");
  }
  // A stream cipher has written everything by now and holds nothing back.
  if (context->mechanism == CKM_RC4) needed = 0;
  if (!FinalRoom(context, needed, output, outputLength, {op, "Buffer too Small!", "Data Length Range Failed!"}))
    return 0;
  if (context->onToken != 0) {
    SecretBytes staging(needed);
    if (n > 0) std::memcpy(staging.data(), context->pending, n);
    if (context->padded != 0) {
      // Each padding byte carries the padding length: 13 pending bytes are followed by 03 03 03,
      // none by sixteen bytes of 0x10.
      const u32 pad = block - n % block;
      if (n + pad > needed) FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
      std::memset(staging.data() + n, static_cast<int>(pad), pad);
    }
    u32 written = 0;
    if (needed > 0 && TokenMuitBLockCipher(context, staging.data(), needed, output, &written) != 0) {
      Finish(context);
      FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    }
    *outputLength = written;
  } else if (context->padded == 0 && n == 0) {
    // There is nothing left to write, and the null pointers ask only for the handle to be disposed
    // of.
    Ossl_EncryptFinal(context->cipher, nullptr, nullptr);
    *outputLength = 0;
  } else {
    int written = static_cast<int>(*outputLength);
    // The handle is gone after this call whatever the result, so on failure the context can simply
    // be wiped.
    if (Ossl_EncryptFinal(context->cipher, output, &written) != 1) {
      Finish(context);
      FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed");
    }
    *outputLength = static_cast<u32>(written);
  }
  Finish(context);
  return 0;
}

// Mirrors ALG_EncryptUpdate, except that with padding the last whole block has to wait: until
// Final is called it is not known whether it is the one that carries the padding. RSA and ECC
// again finish within a single call.
u32 CAlgCipher::ALG_DecryptUpdate(CK_DEVALG_DATA* context, const u8* input, u32 length, u8* output,
                                  u32* outputLength) {
  const char* op = "ALG_DecryptUpdate";
  if (context == nullptr || context->initialised != 1 || context->finished != 0 || context->direction != 2)
    FAIL(0x91, "NOT INITIALIZED!");
  if (input == nullptr && length > 0) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  const u64 m = context->mechanism;
  const u32 block = static_cast<u32>(context->blockSize);
  // In 64 bits, as on the encrypt side: a length near 4 GiB must not wrap the sums below the caller's room.
  const u64 wideTotal = context->pendingLength + static_cast<u64>(length);
  if (wideTotal > 0xFFFFFFFFu) FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range Failed!");
  const u32 total = static_cast<u32>(wideTotal);
  // With padding on the token, 32 bytes release 16 and hold 16, while 40 release 32 and hold 8. A
  // padded software cipher with 8-byte blocks asks for 40 bytes of room for the same 32, an upper
  // bound that it need not fill.
  u64 wide = total - total % block;
  // The padded token families keep the last whole block for Final, which strips the padding.
  if (context->onToken != 0 && context->padded != 0 && total % block == 0 && wide != 0) wide -= block;
  // The software cipher holds its last whole block back and hands it out with the next part.
  if (context->onToken == 0 && context->padded != 0) wide += block;
  if (m == CKM_RSA_PKCS) wide = block;
  if (m == CKM_RC4) wide = length;
  if (m == CKM_ECDSA) wide = ECC_STAGING;
  if (wide > 0xFFFFFFFFu) FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range Failed!");
  const u32 needed = static_cast<u32>(wide);
  if (output == nullptr) {
    if (outputLength == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param");
    *outputLength = needed;
    return 0;
  }
  if (outputLength == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  if (m == CKM_RSA_PKCS || m == CKM_ECDSA) {
    // Private-key operations run only on the token, so a key with index 0 is refused even though
    // Init has accepted it.
    if (context->onToken == 0 || context->keyIndex == 0) FAIL(TOKRA_ERR_NOT_SUPPORTED, "Not Supported!");
    // The plain length is known only after the operation, so the result is staged and its size
    // compared with the caller's room afterwards.
    SecretBytes staging(m == CKM_RSA_PKCS ? RSA_STAGING : ECC_STAGING);
    u32 sum = 0;
    if (m == CKM_RSA_PKCS) {
      sum = RSA_STAGING;
      const u32 result = TokraT_RsaDecrypt(context->slot, context->keyIndex, input, length, staging.data(), &sum);
      if (result != 0) return result;
    } else {
      // Each piece of at most 113 cipher bytes opens to at most 16 plain bytes.
      if (length > (ECC_STAGING / ECC_PIECE_PLAIN) * ECC_PIECE_CIPHER)
        FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range!");
      for (u32 i = 0, offset = 0; offset < length; ++i, offset += ECC_PIECE_CIPHER) {
        // The last piece may be shorter than 113 bytes. The plaintext pieces are packed without
        // gaps, each starting at the running sum.
        const u32 piece = length - offset < ECC_PIECE_CIPHER ? length - offset : ECC_PIECE_CIPHER;
        u32 written = ECC_PIECE_PLAIN;
        const u32 result = TokraT_EccDecrypt(context->slot, context->keyIndex, input + offset, piece,
                                             staging.data() + sum, &written);
        if (result != 0) return result;
        sum += written;
      }
    }
    // The true length is stored before the check, so a caller whose buffer is too small learns how
    // much room to bring.
    const u32 capacity = *outputLength;
    *outputLength = sum;
    if (sum > capacity) FAIL(TOKRA_ERR_BUFFER_TOO_SMALL, "Buffer too small!");
    std::memcpy(output, staging.data(), sum);
    return 0;
  }
  if (*outputLength < needed) FAIL(TOKRA_ERR_BUFFER_TOO_SMALL, "Buffer too small");
  if (context->onToken == 0) {
    int written = 0;
    if (Ossl_DecryptUpdate(context->cipher, output, &written, input, static_cast<int>(length)) != 1)
      FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    *outputLength = static_cast<u32>(written);
    // The cipher keeps its own partial block; only its length is followed here.
    if (m != CKM_RC4) context->pendingLength = total % block;
    return 0;
  } else if (needed != 0) {
    const SecretBytes staging = Staging(context, input, needed);
    const u32 result = TokenMuitBLockCipher(context, staging.data(), needed, output, outputLength);
    // Returning here skips KeepRest, so the pending bytes stay as they were.
    if (result != 0) return result;
  }
  // The rest can be a full block here: with padding and a total of 32, 16 bytes are deciphered and
  // the other 16 become the pending block for Final.
  if (needed > 0 && total >= block) {
    KeepRest(context, input, length, total, needed);
  } else {
    KeepRest(context, input, length, total, 0);
    if (context->onToken != 0) *outputLength = 0;
  }
  return 0;
}

// Deciphers what Update held back and removes the padding. On the token route that happens here;
// on the software route the cipher's own final step does it.
u32 CAlgCipher::ALG_DecrypFinal(CK_DEVALG_DATA* context, u8* output, u32* outputLength) {
  const char* op = "ALG_DecrypFinal";
  if (context == nullptr) FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  if (FinishedPublicKey(context, outputLength)) return 0;
  const u32 block = static_cast<u32>(context->blockSize);
  const u32 n = static_cast<u32>(context->pendingLength);
  u32 needed = n;
  if (context->padded != 0 && block != 0) {
    // The software cipher still holds the last block, whose padding only its final step removes.
    needed = context->onToken != 0 ? n - n % block : block;
  } else if (block <= n || context->initialised != 1) {
    FAIL(TOKRA_ERR_DATA_LEN_RANGE, "Data Length Range!");
  }
  if (context->mechanism == CKM_RC4) needed = 0;
  if (!FinalRoom(context, needed, output, outputLength, {op, "Buffer too smalle!", "Data Length Range!"}))
    return 0;
  if (context->onToken != 0) {
    SecretBytes staging(needed);
    // Only whole blocks are taken. If a padded message ended inside its first block, needed is 0
    // and the padding check below rejects it.
    if (needed > 0) std::memcpy(staging.data(), context->pending, needed);
    u32 written = 0;
    if (needed > 0 && TokenMuitBLockCipher(context, staging.data(), needed, output, &written) != 0) {
      Finish(context);
      FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
    }
    if (context->padded != 0) {
      // Every padding byte must carry the padding length, so damaged data is never reported as plaintext.
      const u32 pad = needed >= block && block != 0 ? output[needed - 1] : 0;
      bool sound = pad >= 1 && pad <= block;
      for (u32 i = 0; sound && i < pad; ++i) sound = output[needed - 1 - i] == pad;
      if (!sound) {
        // The deciphered block is already in the caller's buffer, so it is wiped before the error
        // is raised.
        WipeBytes(output, needed);
        Finish(context);
        FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
      }
      written = needed - pad;
    }
    *outputLength = written;
  } else {
    int written = static_cast<int>(needed);
    // A null output, used when no padding is expected and nothing is pending, skips the final step
    // and only disposes of the handle.
    if (Ossl_DecryptFinal(context->cipher, needed != 0 || context->padded != 0 ? output : nullptr, &written) != 1) {
      Finish(context);
      FAIL(TOKRA_ERR_FUNCTION_FAILED, "Ossl_DecryptFinal Failed!");
    }
    *outputLength = static_cast<u32>(written);
  }
  Finish(context);
  return 0;
}

// Hashes data in one go with the hash that belongs to an RSA signature mechanism. A non-zero raw
// asks for the bare digest; otherwise Ossl_DigestEncode writes its encoded form.
u32 CAlgCipher::X_CalcDigest(CK_MECHANISM_TYPE mechanism, const u8* data, u32 length, u8* output,
                             u32* outputLength, u8 raw) {
  const char* op = "X_CalcDigest";
  if (output == nullptr || outputLength == nullptr || (data == nullptr && length > 0))
    FAIL(TOKRA_ERR_INVALID_PARAM, "Invalid Param!");
  // Every mechanism not named here falls through to hash id 3, so an unknown one is not reported
  // as an error.
  const u32 hashId = mechanism == CKM_MD5_RSA_PKCS      ? 2
                     : mechanism == CKM_SHA256_RSA_PKCS ? 4
                     : mechanism == CKM_SHA384_RSA_PKCS ? 5
                     : mechanism == CKM_SHA512_RSA_PKCS ? 6
                                                        : 3;
  void* handle = nullptr;
  u8 digest[128] = {};
  u32 digestLength = 0;
  if (Ossl_DigestInit(&handle, hashId) != 1 || Ossl_DigestUpdate(handle, data, length) != 1) {
    // The failure path also passes the handle to Ossl_DigestFinal, with no output asked for,
    // before the throw.
    Ossl_DigestFinal(handle, nullptr, nullptr);
    FAIL(TOKRA_ERR_FUNCTION_FAILED, "Function Failed!");
  }
  Ossl_DigestFinal(handle, digest, &digestLength);
  if (raw != 0) {
    if (*outputLength < digestLength) FAIL(TOKRA_ERR_BUFFER_TOO_SMALL, "Buffer too small!");
    std::memcpy(output, digest, digestLength);
    *outputLength = digestLength;
    return 0;
  }
  if (Ossl_DigestEncode(hashId, output, outputLength, digest, digestLength) != 1)
    FAIL(TOKRA_ERR_BUFFER_TOO_SMALL, "Buffer too small!");
  return 0;
}

}  // namespace Tokra
