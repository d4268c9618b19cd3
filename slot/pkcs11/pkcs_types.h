// Vocabulary of the PKCS#11-style back end: the standard PKCS#11 values it uses (from p11-kit's header, as
// u32 because every number inside the back end's lists and results is 32-bit), its own result codes and the
// records it fills for a front end.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "common/runtime/qe_types.h"

namespace qe::pkcs11 {

// Result values the back end produces itself; slot-library and runtime codes (0xE06xxxxx) pass unchanged.
enum : u32 {
  kRvOk = CKR_OK,
  kRvHostMemory = CKR_HOST_MEMORY,
  kRvGeneralError = CKR_GENERAL_ERROR,
  kRvFunctionFailed = CKR_FUNCTION_FAILED,
  kRvArgumentsBad = CKR_ARGUMENTS_BAD,
  kRvAttributeValueInvalid = CKR_ATTRIBUTE_VALUE_INVALID,
  kRvDataLenRange = CKR_DATA_LEN_RANGE,
  kRvDeviceError = CKR_DEVICE_ERROR,
  kRvDeviceMemory = CKR_DEVICE_MEMORY,
  kRvFunctionNotSupported = CKR_FUNCTION_NOT_SUPPORTED,
  kRvKeyHandleInvalid = CKR_KEY_HANDLE_INVALID,
  kRvKeyTypeInconsistent = CKR_KEY_TYPE_INCONSISTENT,
  kRvMechanismInvalid = CKR_MECHANISM_INVALID,
  kRvObjectHandleInvalid = CKR_OBJECT_HANDLE_INVALID,
  kRvPinInvalid = CKR_PIN_INVALID,
  kRvPinLenRange = CKR_PIN_LEN_RANGE,
  kRvTemplateIncomplete = CKR_TEMPLATE_INCOMPLETE,
  kRvTemplateInconsistent = CKR_TEMPLATE_INCONSISTENT,
  kRvUserTypeInvalid = CKR_USER_TYPE_INVALID,
  kRvWrappedKeyInvalid = CKR_WRAPPED_KEY_INVALID,
  kRvWrappedKeyLenRange = CKR_WRAPPED_KEY_LEN_RANGE,
  kRvBufferTooSmall = CKR_BUFFER_TOO_SMALL,
  // Conversions and SetAttrValue answer this when they write nothing.
  kRvNoConversion = 0xFFFFFFFF,
  // A hook entry that a call needs is empty (the runtime's invalid-data code).
  kRvNoHook = 0xE0600003,
  // The user PIN must be changed before the private key may be used (a UI prompt result).
  kRvPinMustChange = 0x60606001,
};

// Attribute types (CKA_) the back end reads and writes.
enum : u32 {
  kCkaClass = CKA_CLASS,
  kCkaToken = CKA_TOKEN,
  kCkaPrivate = CKA_PRIVATE,
  kCkaLabel = CKA_LABEL,
  kCkaApplication = CKA_APPLICATION,
  kCkaValue = CKA_VALUE,
  kCkaCertificateType = CKA_CERTIFICATE_TYPE,
  kCkaIssuer = CKA_ISSUER,
  kCkaSerialNumber = CKA_SERIAL_NUMBER,
  kCkaKeyType = CKA_KEY_TYPE,
  kCkaSubject = CKA_SUBJECT,
  kCkaId = CKA_ID,
  kCkaSensitive = CKA_SENSITIVE,
  kCkaEncrypt = CKA_ENCRYPT,
  kCkaDecrypt = CKA_DECRYPT,
  kCkaWrap = CKA_WRAP,
  kCkaUnwrap = CKA_UNWRAP,
  kCkaSign = CKA_SIGN,
  kCkaVerify = CKA_VERIFY,
  kCkaModulus = CKA_MODULUS,
  kCkaModulusBits = CKA_MODULUS_BITS,
  kCkaPublicExponent = CKA_PUBLIC_EXPONENT,
  kCkaPrivateExponent = CKA_PRIVATE_EXPONENT,
  kCkaPrime1 = CKA_PRIME_1,
  kCkaPrime2 = CKA_PRIME_2,
  kCkaExponent1 = CKA_EXPONENT_1,
  kCkaExponent2 = CKA_EXPONENT_2,
  kCkaCoefficient = CKA_COEFFICIENT,
};

// Object classes of the back end, and the slot library's on-card classes of private data objects and
// private secret keys.
enum : u32 {
  kCkoData = CKO_DATA,
  kCkoCertificate = CKO_CERTIFICATE,
  kCkoPublicKey = CKO_PUBLIC_KEY,
  kCkoPrivateKey = CKO_PRIVATE_KEY,
  kCkoSecretKey = CKO_SECRET_KEY,
  kCkoFileObject = 0x80000001,
  kSlotClassPrivateData = 0x8000,
  kSlotClassPrivateSecretKey = 0x8004,
};

enum : u32 { kCkkRsa = CKK_RSA, kCkcX509 = CKC_X_509 };
enum : u32 { kCkuSo = CKU_SO, kCkuUser = CKU_USER };

// Token types of the token information's last word.
enum : u32 { kTokenTypeFat = 1, kTokenTypeGm = 2 };
// Key pair numbers of a container: the exchange and the signature key pair.
enum : u32 { kKeySpecExchange = 1, kKeySpecSignature = 2 };

}  // namespace qe::pkcs11

// Records the back end fills for the caller, in the layouts a front end compiled against them expects.
#pragma pack(push, 1)
struct BlkPklibInfoTag {
  u8 reserved[8];  // left untouched
  u8 version[2];   // 1, 2
  char manufacturer[32];
  char description[32];
};

struct BlkPklibTokenInfoTag {
  u64 flags;
  char label[32];
  char manufacturer[32];
  char serial[16];
  u8 maxPinLen;
  u8 minPinLen;
  u64 value1;
  u64 value2;
  u8 hardwareVersion[2];
  u8 firmwareVersion[2];
  u64 value3;
  u64 value4;
  u64 value5;
  u64 value6;
};
#pragma pack(pop)
static_assert(sizeof(BlkPklibInfoTag) == 74);
static_assert(sizeof(BlkPklibTokenInfoTag) == 142 && offsetof(BlkPklibTokenInfoTag, maxPinLen) == 88);
static_assert(offsetof(BlkPklibTokenInfoTag, value1) == 90 && offsetof(BlkPklibTokenInfoTag, value3) == 110);

// The PKCS#11 slot information layout with a 64-bit flags word.
struct BlkPklibSlotInfoTag {
  char description[64];
  char manufacturer[32];
  u64 flags;
  u8 hardwareVersion[2];
  u8 firmwareVersion[2];
};
static_assert(sizeof(BlkPklibSlotInfoTag) == 112 && offsetof(BlkPklibSlotInfoTag, flags) == 96);

// The object template of PKLib_CreateObject and PKLib_GenerateKeyPair.
struct BlkPklibTemplateTag {
  u32 objectClass;
  u8 *attributes;  // a flat attribute list
  u32 length;      // of the list, in bytes
};
