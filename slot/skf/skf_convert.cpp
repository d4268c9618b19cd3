/*
 * Translates between SKF ids, key blobs and cipher texts and the forms used by the slot layer and
 * the runtime. An algorithm id is split into a family (upper 24 bits) and a low byte, which are
 * matched exactly through tables or switches, while capability words are tested bit by bit and the
 * hits ORed together. Key blobs hold big-endian numbers at the right end of fixed fields, so one
 * direction fills a zeroed blob with RightAlign and the other takes the last bytes of each field.
 * No state is kept between calls, and refused input leaves the outputs unwritten.
 */
#include "slot/skf/skf_convert.h"

#include <cstring>

#include "common/crypto/qe_asym_key.h"

namespace qe::skf {

namespace {

// One mapping step. Lookup compares from for equality, but the capability functions use it as a
// bit mask, so a table written for one use doesn't suit the other.
struct Row {
  u32 from;
  u32 to;
};

// Not reversible: 0x80000100 and 0xF1000000 both give 1, and three families give 2 or 4 in the
// same way. The zero row accepts bare mode ids, so 0x00000001 is taken like 0x80000201.
constexpr Row kSymmFamilies[] = {
    {0x00000100, 512}, {0x00000200, 256}, {0x00000400, 1024}, {0x00000000, 2}, {0x80000100, 1},
    {0x80000200, 2},   {0x80000400, 4},   {0xF1000000, 1},    {0xF2000000, 4},
};
constexpr Row kSlotModes[] = {{0x01, 0}, {0x02, 1}, {0x04, 2}, {0x08, 8}, {0x10, 4}};
// Differs from kSlotModes in the last row alone: 0x10 gives 8 here and 4 there.
constexpr Row kRuntimeModes[] = {{0x01, 0}, {0x02, 1}, {0x04, 2}, {0x08, 8}, {0x10, 8}};
// Covers a different set of families than kSymmFamilies, so an id accepted by SkfAlg2SlotAlg can
// be refused by SkfAlg2EnvAlg (0x80000101) and the reverse (0x80000801).
constexpr Row kEnvFamilies[] = {
    {0x80000400, 1}, {0x80000200, 2}, {0x00000200, 3}, {0x00000100, 4},
    {0x80000800, 5}, {0x80001000, 6}, {0x80002000, 7}, {0x00000400, 8},
};
constexpr Row kSignHashes[] = {{0x01, 0x80000006}, {0x02, 0x80000002}, {0x04, 0x80000003}};

// Leaves *to untouched on a miss, so callers must test the result. N comes from the array, so a
// table can gain rows without a count to update.
template <size_t N>
bool Lookup(const Row (&rows)[N], u32 from, u32 *to) {
  for (const Row &row : rows) {
    if (row.from == from) {
      *to = row.to;
      return true;
    }
  }
  return false;
}

template <size_t N>
u32 SymmAlg(u32 skfAlg, const Row (&modes)[N], u32 *alg, u32 *mode) {
  // Both halves are looked up into locals first, so an id with a known family but an unknown mode
  // changes neither output. With kSlotModes, 0x00000402 gives 1024 and mode 1; 0x00000403 is
  // refused because a low byte must equal one row exactly.
  u32 a = 0, m = 0;
  if (!Lookup(kSymmFamilies, skfAlg & 0xFFFFFF00u, &a) || !Lookup(modes, skfAlg & 0xFFu, &m)) {
    return SAR_NOTSUPPORTYETERR;
  }
  if (alg != nullptr) *alg = a;
  if (mode != nullptr) *mode = m;
  return 0;
}

// Copies a big-endian value of n bytes into the last n bytes of a field of the given size.
void RightAlign(u8 *field, size_t fieldSize, const u8 *value, size_t n) {
  // n must not exceed fieldSize, or the offset wraps. The bytes in front aren't written, so the
  // field has to be zero beforehand: 01 00 01 in a 4-byte field reads 00 01 00 01.
  std::memcpy(field + fieldSize - n, value, n);
}

constexpr u32 kRsaMaxBytes = 256;
constexpr u32 kSm2Bytes = 32;

// key.length counts bytes. The size of out isn't passed, so the caller must provide a whole
// RSAPUBLICKEYBLOB or RSAPRIVATEKEYBLOB to match isPrivate.
u32 RsaToBlob(const BlkAsymKeyTag &key, bool isPrivate, void *out) {
  const u32 L = key.length;
  const BlkRsaKeyTag &rsa = key.body.rsa;
  // The upper bound keeps RightAlign's offsets from wrapping. A private key needs an even length
  // because the primes and CRT values are stored as L / 2 bytes each.
  if (L == 0 || L > kRsaMaxBytes || (isPrivate && (L % 2) != 0)) return SAR_INVALIDPARAMERR;
  // The exponent without its leading zeros must fit the 4-byte field.
  u32 eStart = 0, eLen = rsa.eLen;
  // Bounds the scan below to the array before a byte of it is read.
  if (eLen > sizeof rsa.e) return SAR_INVALIDPARAMERR;
  while (eStart < eLen && rsa.e[eStart] == 0) ++eStart;
  // Counts significant bytes only: a stored 00 00 01 00 01 has eStart 2 and passes with 3.
  if (eLen - eStart > MAX_RSA_EXPONENT_LEN) return SAR_INVALIDPARAMERR;
  RSAPRIVATEKEYBLOB blob{};
  blob.AlgID = kSkfFamilyRsa;
  blob.BitLen = 8 * L;
  RightAlign(blob.Modulus, sizeof blob.Modulus, rsa.n, L);
  RightAlign(blob.PublicExponent, sizeof blob.PublicExponent, rsa.e + eStart, eLen - eStart);
  if (!isPrivate) {
    // Copies just the front of the private blob, which relies on RSAPRIVATEKEYBLOB starting with
    // the same layout as RSAPUBLICKEYBLOB.
    std::memcpy(out, &blob, sizeof(RSAPUBLICKEYBLOB));
    return 0;
  }
  RightAlign(blob.PrivateExponent, sizeof blob.PrivateExponent, rsa.d, L);
  RightAlign(blob.Prime1, sizeof blob.Prime1, rsa.p, L / 2);
  RightAlign(blob.Prime2, sizeof blob.Prime2, rsa.q, L / 2);
  RightAlign(blob.Prime1Exponent, sizeof blob.Prime1Exponent, rsa.dp, L / 2);
  RightAlign(blob.Prime2Exponent, sizeof blob.Prime2Exponent, rsa.dq, L / 2);
  RightAlign(blob.Coefficient, sizeof blob.Coefficient, rsa.qinv, L / 2);
  std::memcpy(out, &blob, sizeof blob);
  std::memset(&blob, 0, sizeof blob);
  return 0;
}

u32 BlobToRsa(const void *in, bool isPrivate, BlkAsymKeyTag *key) {
  RSAPUBLICKEYBLOB pub;
  // Only the public part is read here, so a public blob needs no bytes beyond it.
  std::memcpy(&pub, in, sizeof pub);
  // Narrower than RsaToBlob, which takes other lengths too; a 1536-bit key can be written to a
  // blob but not read back.
  if (pub.BitLen != 1024 && pub.BitLen != 2048) return SAR_INVALIDPARAMERR;
  const u32 L = pub.BitLen / 8;
  // Done after the size check, so a refused blob leaves the record as it was. Zeroing also clears
  // the unused ends of the arrays and, for a public key, the private parts.
  std::memset(key, 0, sizeof *key);
  key->type = ASYM_ALG_RSA;
  key->length = L;
  BlkRsaKeyTag &rsa = key->body.rsa;
  // The number sits at the right end of its field, so a 1024-bit key takes the last 128 bytes. The
  // private fields below are read the same way.
  std::memcpy(rsa.n, pub.Modulus + sizeof pub.Modulus - L, L);
  // The whole 4-byte exponent field, without its leading zeros.
  u32 eStart = 0;
  while (eStart + 1 < sizeof pub.PublicExponent && pub.PublicExponent[eStart] == 0) ++eStart;
  // The loop stops at the last byte, so the length is at least 1 even for a zero exponent; 00 01
  // 00 01 gives 3.
  rsa.eLen = sizeof pub.PublicExponent - eStart;
  std::memcpy(rsa.e, pub.PublicExponent + eStart, rsa.eLen);
  if (!isPrivate) return 0;
  // From here the caller's memory must hold a full RSAPRIVATEKEYBLOB.
  const auto *blob = static_cast<const RSAPRIVATEKEYBLOB *>(in);
  const u32 half = L / 2;
  std::memcpy(rsa.d, blob->PrivateExponent + sizeof blob->PrivateExponent - L, L);
  std::memcpy(rsa.p, blob->Prime1 + sizeof blob->Prime1 - half, half);
  std::memcpy(rsa.q, blob->Prime2 + sizeof blob->Prime2 - half, half);
  std::memcpy(rsa.dp, blob->Prime1Exponent + sizeof blob->Prime1Exponent - half, half);
  std::memcpy(rsa.dq, blob->Prime2Exponent + sizeof blob->Prime2Exponent - half, half);
  std::memcpy(rsa.qinv, blob->Coefficient + sizeof blob->Coefficient - half, half);
  return 0;
}

u32 Sm2ToBlob(const BlkAsymKeyTag &key, bool isPrivate, void *out) {
  if (key.length != kSm2Bytes) return SAR_INVALIDPARAMERR;
  const BlkSm2KeyBody &sm2 = key.body.sm2;
  // The private blob carries the scalar d alone; a caller who needs the public point must make a
  // second call with isPrivate 0.
  if (isPrivate) {
    ECCPRIVATEKEYBLOB blob{};
    blob.BitLen = 8 * kSm2Bytes;
    RightAlign(blob.PrivateKey, sizeof blob.PrivateKey, sm2.d, kSm2Bytes);
    std::memcpy(out, &blob, sizeof blob);
    std::memset(&blob, 0, sizeof blob);
    return 0;
  }
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 8 * kSm2Bytes;
  RightAlign(blob.XCoordinate, sizeof blob.XCoordinate, sm2.x, kSm2Bytes);
  RightAlign(blob.YCoordinate, sizeof blob.YCoordinate, sm2.y, kSm2Bytes);
  std::memcpy(out, &blob, sizeof blob);
  return 0;
}

u32 BlobToSm2(const void *in, bool isPrivate, BlkAsymKeyTag *key) {
  u32 bitLen = 0;
  // Relies on BitLen being the first member of both ECC blob types, so the size can be checked
  // before choosing one.
  std::memcpy(&bitLen, in, sizeof bitLen);
  if (bitLen != 8 * kSm2Bytes) return SAR_INVALIDPARAMERR;
  std::memset(key, 0, sizeof *key);
  key->type = ASYM_ALG_SM2;
  key->length = kSm2Bytes;
  BlkSm2KeyBody &sm2 = key->body.sm2;
  // A private blob has no coordinates, so x and y of the record stay zero from the memset.
  if (isPrivate) {
    const auto *blob = static_cast<const ECCPRIVATEKEYBLOB *>(in);
    std::memcpy(sm2.d, blob->PrivateKey + sizeof blob->PrivateKey - kSm2Bytes, kSm2Bytes);
    return 0;
  }
  const auto *blob = static_cast<const ECCPUBLICKEYBLOB *>(in);
  std::memcpy(sm2.x, blob->XCoordinate + sizeof blob->XCoordinate - kSm2Bytes, kSm2Bytes);
  std::memcpy(sm2.y, blob->YCoordinate + sizeof blob->YCoordinate - kSm2Bytes, kSm2Bytes);
  return 0;
}

// offsetof rather than sizeof, because sizeof would also count the placeholder of Cipher and any
// padding after it.
constexpr u64 kCipherHead = offsetof(ECCCIPHERBLOB, Cipher);  // 164
constexpr u32 kSm2CipherOverhead = 96;                         // C1 (X, Y) and C3

}  // namespace

u32 SkfAlg2SlotAlg(u32 skfAlg, u32 *alg, u32 *mode) { return SymmAlg(skfAlg, kSlotModes, alg, mode); }

u32 SkfAlg2QeAlg(u32 skfAlg, u32 *alg, u32 *mode) { return SymmAlg(skfAlg, kRuntimeModes, alg, mode); }

u32 SkfAlg2EnvAlg(u32 skfAlg, u32 *code) {
  u32 c = 0;
  if (!Lookup(kEnvFamilies, skfAlg & 0xFFFFFF00u, &c)) return SAR_NOTSUPPORTYETERR;
  switch (skfAlg & 0xFFu) {
    case 0x01: break;
    // Bit 31 is added to the table's code: 0x80000402 gives 1 and then 0x80000001.
    case 0x02: c |= 0x80000000u; break;
    default: return SAR_NOTSUPPORTYETERR;
  }
  if (code != nullptr) *code = c;
  return 0;
}

u32 SkfSignAlg2SlotAlg(u32 skfAlg, u32 *asymAlg, u32 *hashAlg) {
  u32 asym = 0, hash = 0;
  switch (skfAlg & 0xFFFFFF00u) {
    case 0x00010000: asym = 1; break;
    // Signature ids use 0x00020200, not the key family kSkfFamilySm2 (0x00020100), which is
    // refused here. As an example, 0x00020201 gives asym 2 and hash 0x80000006.
    case 0x00020200: asym = 2; break;
    default: return SAR_NOTSUPPORTYETERR;
  }
  if (!Lookup(kSignHashes, skfAlg & 0xFFu, &hash)) return SAR_NOTSUPPORTYETERR;
  if (asymAlg != nullptr) *asymAlg = asym;
  if (hashAlg != nullptr) *hashAlg = hash;
  return 0;
}

u32 SkfSignAlg2QeAlg(u32 skfAlg, u32 *asymAlg, u32 *hashAlg) { return SkfSignAlg2SlotAlg(skfAlg, asymAlg, hashAlg); }

u32 SlotAlg2QeAlg(u32 alg, u32 *out) {
  switch (alg) {
    // The same six values that kSymmFamilies can produce; a new algorithm there needs its case
    // here too.
    case 1: case 2: case 4: case 256: case 512: case 1024:
      if (out != nullptr) *out = alg;
      return 0;
    default:
      return SAR_NOTSUPPORTYETERR;
  }
}

u32 SlotSymmAlgCap2SkfAlgCap(u32 cap) {
  constexpr Row kFamilies[] = {{0x100, 0x80000100}, {0x200, 0x80000200}, {0x400, 0x80000400},
                               {0x10000, 0x00000200}, {0x20000, 0x00000100}, {0x40000, 0x00000400}};
  // kSlotModes read backwards, with the slot mode value serving as the capability bit; hence 0x4
  // goes to 0x10 and 0x8 stays 0x08.
  constexpr Row kModes[] = {{0x1, 0x02}, {0x2, 0x04}, {0x8, 0x08}, {0x4, 0x10}};
  u32 out = 0;
  for (const Row &row : kFamilies) {
    if ((cap & row.from) != 0) out |= row.to;
  }
  // Mode bits without a known family yield 0 instead of a word that names modes for no algorithm.
  if (out == 0) return 0;
  // Mode 0 has no bit in cap, so 0x01 is reported whenever a family is present. A cap of 0x20003
  // gives 0x100, then 0x101, and finally 0x107.
  out |= 0x01;
  for (const Row &row : kModes) {
    if ((cap & row.from) != 0) out |= row.to;
  }
  return out;
}

u32 SlotAsymAlgCap2SkfAlgCap(u32 cap) {
  // The last three rows share bit 0x00020000, and the 0x2 row sets two lower bits as well, so a
  // cap of 0x6 gives 0x00020700.
  constexpr Row kBits[] = {{0x1, 0x00010000}, {0x2, 0x00020300}, {0x4, 0x00020400}, {0x8, 0x00020800}};
  u32 out = 0;
  for (const Row &row : kBits) {
    if ((cap & row.from) != 0) out |= row.to;
  }
  return out;
}

u32 SlotHashAlgCap2SkfAlgCap(u32 cap) {
  // Bits are renumbered, not shifted: 0x22 gives 0x02 | 0x01 = 0x03. Bits without a row are
  // dropped.
  constexpr Row kBits[] = {{0x2, 0x02}, {0x4, 0x04}, {0x8, 0x10}, {0x10, 0x20}, {0x20, 0x01}};
  u32 out = 0;
  for (const Row &row : kBits) {
    if ((cap & row.from) != 0) out |= row.to;
  }
  return out;
}

u32 SlotAsymmKey2SkfAsymmKey(const BlkAsymKeyTag *key, u32 family, u32 isPrivate, void *blob) {
  if (key == nullptr || blob == nullptr) return SAR_INVALIDPARAMERR;
  // The requested family must agree with the record's own type, since body is read as one or the
  // other.
  if (family == kSkfFamilyRsa && key->type == ASYM_ALG_RSA) return RsaToBlob(*key, isPrivate != 0, blob);
  if (family == kSkfFamilySm2 && key->type == ASYM_ALG_SM2) return Sm2ToBlob(*key, isPrivate != 0, blob);
  return SAR_INVALIDPARAMERR;
}

u32 SkfAsymmKey2SlotAsymmKey(const void *blob, u32 family, u32 isPrivate, BlkAsymKeyTag *key) {
  if (key == nullptr || blob == nullptr) return SAR_INVALIDPARAMERR;
  // A blob is interpreted by family alone, and its size isn't passed, so the caller answers for
  // both.
  if (family == kSkfFamilyRsa) return BlobToRsa(blob, isPrivate != 0, key);
  if (family == kSkfFamilySm2) return BlobToSm2(blob, isPrivate != 0, key);
  return SAR_INVALIDPARAMERR;
}

u32 SkfEccCipher2SlotSm2Cipher(const ECCCIPHERBLOB *blob, u64 blobLen, u8 *out, u32 *len) {
  if (blob == nullptr || len == nullptr) return SAR_INVALIDPARAMERR;
  const u64 cipherLen = blob->CipherLen;
  // The first test keeps the subtraction from wrapping. With blobLen 180, 16 bytes remain after
  // the head, so a CipherLen of 16 passes and 17 is refused.
  if (blobLen < kCipherHead || blobLen - kCipherHead < cipherLen) return SAR_INVALIDPARAMERR;
  // Summed in 64 bits so that a huge CipherLen can't wrap to a small size: 0xFFFFFFF0 + 96 is
  // 0x100000050, refused on the next line.
  const u64 needed = cipherLen + kSm2CipherOverhead;
  if (needed > 0xFFFFFFFFu) return SAR_INVALIDPARAMERR;
  if (out == nullptr) {
    *len = static_cast<u32>(needed);
    return 0;
  }
  // *len isn't updated here; the needed size comes only from a call with out null.
  if (*len < needed) return SAR_BUFFER_TOO_SMALL;
  // Coordinates are right-aligned in their fields, so the first 32 bytes are skipped. HASH goes in
  // front of the cipher bytes, unlike in the blob, where CipherLen stands between them.
  std::memcpy(out, blob->XCoordinate + 32, 32);
  std::memcpy(out + 32, blob->YCoordinate + 32, 32);
  std::memcpy(out + 64, blob->HASH, 32);
  std::memcpy(out + 96, blob->Cipher, cipherLen);
  *len = static_cast<u32>(needed);
  return 0;
}

u32 SlotSm2Cipher2SkfEccCipher(const u8 *c, u32 len, ECCCIPHERBLOB *blob, u64 blobRoom) {
  if (c == nullptr || blob == nullptr || len < kSm2CipherOverhead) return SAR_INVALIDPARAMERR;
  const u32 cipherLen = len - kSm2CipherOverhead;
  // Both sides are 64-bit, so the sum can't wrap. A len of 112 means 16 cipher bytes and needs 180
  // bytes of room.
  if (blobRoom < kCipherHead + cipherLen) return SAR_BUFFER_TOO_SMALL;
  // Zeroes the unused upper halves of X and Y, plus the first Cipher byte if there is room for it.
  // This runs before c is read, so c and blob must not overlap.
  std::memset(blob, 0, blobRoom > kCipherHead ? kCipherHead + 1 : kCipherHead);
  blob->CipherLen = cipherLen;
  std::memcpy(blob->XCoordinate + 32, c, 32);
  std::memcpy(blob->YCoordinate + 32, c + 32, 32);
  std::memcpy(blob->HASH, c + 64, 32);
  std::memcpy(blob->Cipher, c + 96, cipherLen);
  return 0;
}

}  // namespace qe::skf
