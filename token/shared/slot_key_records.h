// Records the key, hashing, session-key and parameter operations of the slot library exchange with their
// callers and with the card families.
#pragma once

#include <cstddef>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

struct BlkArrayTag;
typedef struct tinyHash_st tinyHash_st;

// The compact key record of the older entry points: RSA fields of half the width of BlkAsymKeyTag's.
struct BlkSmallRsaKeyTag {
  u32 eLen;
  u8 e[256];
  u8 n[256];
  u8 d[256];
  u8 p[128];
  u8 q[128];
  u8 dp[128];
  u8 dq[128];
  u8 qinv[128];
};
struct BlkSmallAsymKeyTag {
  u32 type;    // 1 RSA, 2 SM2
  u32 length;  // key bytes
  union {
    BlkSmallRsaKeyTag rsa;
    BlkSm2KeyBody sm2;
  } body;
};
static_assert(sizeof(BlkSmallAsymKeyTag) == 1420);

// An enveloped key pair for CntEnvImportAsymKey. The SM2 ciphertext the slot layer may reorder is the
// wrapped symmetric key when a selector is given, else the encrypted key pair.
struct BlkCntEnvelopeTag {
  u32 selector;          // the envelope kind; 0 = no wrapping
  u32 wrapAlgorithm;     // 128 = SM2-encrypted symmetric key, else the RSA size code 0, 1, 2
  const u8 *wrappedKey;  // the wrapped symmetric key
  u32 wrappedKeyLen;
  const u8 *keyPair;     // the encrypted key pair
  u32 keyPairLen;
};
constexpr u32 kEnvelopeSm2Wrap = 128;

// The description of a session key to import or find (the card families own the words the slot layer
// does not read). Only its first 256 bytes are ever copied.
struct BlkSKeyImportInfoTag {
  u32 word0;
  u32 recordLen;   // bytes of the record (256 when the SKF layer builds it)
  u32 method;      // 1 plain key, 2 wrapped by the container key, 3 family-specific; others count as 2
  u32 keySpec;     // the wrapping container key
  u32 algorithm;   // slot symmetric algorithm id
  u32 usage;
  u8 family[232];  // the card family's part
};
constexpr u32 kSKeyImportInfoMax = 256;
static_assert(sizeof(BlkSKeyImportInfoTag) == kSKeyImportInfoMax);

// The parameters of a session-key cipher operation.
struct BlkSKeyOpParamTag {
  u32 algorithm;
  u32 direction;  // 1 encrypt, 0 decrypt
  u32 mode;       // 0 ECB, 1 CBC, 4 MAC
  u32 padding;    // 1 PKCS#5, 0 none
  u32 ivLen;
  u8 iv[64];
};

// What the token signs: a digest (first generation) or a message it finishes hashing from a chaining value
// and shows to the user (second generation). The card families read it in CntSign2G and CntVerifySig2G.
struct BlkSlotSignDataTag {
  u32 type;             // 0 not parsed, 1 plain, 2 with a text to show, 3 refused
  u32 hashId;
  u32 charset;          // of the text; 0xFFFFFFFF none
  u32 zaFlag;           // 1: an SM2 signature hashes Za first
  u8 signerId[64];
  u32 signerIdLen;
  u8 digest[512];       // the complete digest, or the chaining value of what the host hashed
  u32 digestLen;
  u32 hashedCount;      // 0xFFFFFFFF: digest is complete; else bytes (Za included) in the chaining value
  const u8 *message;    // bytes left for the token, or null
  u32 messageLen;
  u32 hostHashableLen;  // leading message bytes the host may hash itself
  char text[2048];
};
static_assert(sizeof(void *) != 8 || sizeof(BlkSlotSignDataTag) == 2672);
static_assert(sizeof(void *) != 8 || offsetof(BlkSlotSignDataTag, message) == 608);
constexpr u32 kSignDataComplete = 0xFFFFFFFF;
constexpr u32 kNoCharset = 0xFFFFFFFF;

// One hash handle's context in the slot record's hash list.
struct BlkSlotHashDataTag {
  u32 handle;            // slot << 24 | id; the list compares contexts by this word
  u32 hashId;            // as the caller gave it: 1..6 hash on the token, else a runtime hash id
  tinyHash_st *host;     // the host hash (for token-side ids only its sizes are used)
  BlkArrayTag *data;     // every byte hashed so far, for the parse hook; null after SlotHashSetValue
  u32 finished;
  u8 value[512];         // the digest, a value set from outside, or an exported chaining value
  u32 prepared;          // 1 once the sign data are prepared
  BlkSlotSignDataTag sign;
  u8 pending[128];       // bytes held back for the token until they fill a block
  u32 pendingCount;
  u32 tokenFinal;
};
static_assert(sizeof(void *) != 8 || sizeof(BlkSlotHashDataTag) == 3352);

// The fingerprint alias enumeration record: the family fills 233 bytes; bytes 4..7 hold the room.
struct BlkFpEnumInfoTag {
  u8 bytes[233];
};
static_assert(sizeof(BlkFpEnumInfoTag) == 233);
