// Container records of the Fat token and what they point at: the records in internal file 0xF002 (cached in
// the per-token shared block), the key-pair used flags, and the public keys of key pairs cached in the shared
// block. Every change goes to the card first; the shared copy follows only after the card took it.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"
#include "token/fat/fat_context.h"

namespace qe::fat {

constexpr u16 kContainerFile = 0xF002;
constexpr u32 kCntRecordSize = 112, kCntNameSize = 64, kMaxContainers = 8;
// Key information and attributes of the two key specs inside a record.
constexpr u32 kKeyInfoSign = 64, kKeyAttrExchange = 76, kKeyAttrSign = 88, kKeyInfoExchange = 100;
// Fields of the 12-byte key information.
constexpr u32 kKiPublic = 0, kKiPrivate = 1, kKiCert = 2, kKiUnits = 3, kKiAlg = 4, kKiPair = 5, kKiCertSlot = 6;
constexpr u32 kKiCertLen = 8;
constexpr u8 kKeyAlgRsa = 0, kKeyAlgSm2 = 1;
// Key files of key pair k (1-based).
inline u16 PublicKeyFile(u32 k) { return static_cast<u16>(0x8000 + k - 1); }
inline u16 PrivateKeyFile(u32 k) { return static_cast<u16>(0x9000 + k - 1); }
// The used flags hold 32 key pairs; the shared cache flags mark cached public keys of pairs 1 to 16 only.
constexpr u32 kMaxKeyPairs = 32, kCachedKeyPairs = 16;

constexpr u32 FAT_ERR_NO_CONTAINER = 0xE0603105;
constexpr u32 FAT_ERR_NO_WRAPPING_KEY = 0xE0603107;
constexpr u32 FAT_ERR_KEY_RANGE = 0xE0603002;

inline u32 KeyInfoOffset(u32 keySpec) { return keySpec == 2 ? kKeyInfoSign : kKeyInfoExchange; }
inline u32 KeyAttrOffset(u32 keySpec) { return keySpec == 2 ? kKeyAttrSign : kKeyAttrExchange; }
inline u32 Le32At(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
inline void PutLe32(u8 *p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The number of container records (at most 8: the caches hold no more), loading the records into the shared
// block when they are not there yet.
u32 LoadContainers(BlkFatInfoTag *ctx, u32 *count);
// The cached record of container index cnt (1-based).
u8 *CachedRecord(BlkFatInfoTag *ctx, u32 cnt);
// The certificate length in a key's information (12 bytes at KeyInfoOffset of a record) as the card's record
// claims it. Every reader of that length takes it here: a claim above the longest certificate a container
// holds is bad card data (0xE0603106), refused before anything is allocated for it.
u32 CertLengthOf(const u8 *info, u32 *length);
// Application check, context with a valid table, records loaded, cnt naming a record in use.
u32 OpenContainer(u32 slot, u32 app, u32 cnt, BlkFatInfoTag **ctx);
// Writes the bytes of next that differ from the cached record of cnt, then updates the cache.
u32 WriteRecord(BlkFatInfoTag *ctx, u32 cnt, const u8 next[kCntRecordSize]);

// The key-pair used flags (shared copy of the card's 4 bytes at 353 of file 0x3C71).
u32 KeyPairsUsed(const BlkFatInfoTag *ctx);
u32 SetKeyPairUsed(BlkFatInfoTag *ctx, u32 k, bool used);
// The number of key pairs the token offers: the header's S, never more than the used flags hold.
u32 KeyPairCount(const BlkFatInfoTag *ctx);
// The first free key pair of the range of keySpec.
u32 ChooseKeyPair(BlkFatInfoTag *ctx, u32 keySpec, u32 *k);
// Writes a span of the table file 0x3C71 whose shared copy lies at shared (only the changed bytes).
u32 WriteTableArea(BlkFatInfoTag *ctx, u32 fileOffset, u8 *shared, const u8 *next, u32 len);

// The public key of key pair k in the shared cache.
void DropPublicKey(BlkFatInfoTag *ctx, u32 k);
void StorePublicKey(BlkFatInfoTag *ctx, u32 k, const BlkAsymKeyTag &key);
// The public key of key pair k: from the shared cache, or read from its key file (and cached).
u32 LoadPublicKey(BlkFatInfoTag *ctx, u32 k, u32 keyBytes, BlkAsymKeyTag *out);

// Lookups of a key set: the private key file with the key's algorithm byte (0xE060310A without a private
// key), and the public key's pair number and length (0xE060310A, 0xE0603002 for a number outside 1..S).
u32 PrivateKeyOf(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u16 *fid, u8 *alg);
u32 PublicKeyOf(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u32 *k, u32 *keyBytes);
// The same two lookups under their own names, for other software: record is a container record of
// kCntRecordSize bytes; 0xE0600007 for a null pointer.
QE_API u32 _AssurePriKeyExist(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u16 *fid, u8 *alg);
QE_API u32 GetPubKeyIndex(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, u32 *k, u32 *keyBytes);

// The certificate index: adds the certificate of {u32, u32 container, u32 key spec} (SetParamEx id 10), or
// removes the entries of certificate slots (0 entries are skipped).
u32 CertIndexAdd(u32 slot, const void *data);
u32 CertIndexRemove(BlkFatInfoTag *ctx, const u8 *certSlots, u32 n);
// The 14-digit time text (year to second) 8 hours later, as 12 digits up to the minute; false for a text that
// is not one.
bool ShiftEightHours(const char *in, char out[12]);

}  // namespace qe::fat
