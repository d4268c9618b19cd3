// The certificate index of the table file (128 bytes at 225): one entry per certificate slot with the
// certificate's kind and its validity dates in the token's own convention, the time shifted by 8 hours.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/asn1/qe_cert.h"
#include "common/runtime/qe_result.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"

namespace qe::fat {

namespace {

// An entry is the slot, the data length 17, one kind byte and two dates of 8 digits, 19 bytes in
// all. Entries start after the leading byte, so six fit: they end at 115, and a seventh would need
// 134.
constexpr u32 kIndexFile = 225, kIndexSize = 128, kEntryData = 17, kEntrySize = 2 + kEntryData;

// Does not check its characters; the caller must have made sure they are digits.
u32 Digits(const char *p, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; ++i) v = v * 10 + static_cast<u32>(p[i] - '0');
  return v;
}

// Fills from the right with leading zeros, so 5 in two places becomes 05.
void PutDigits(char *p, u32 n, u32 v) {
  for (u32 i = n; i-- > 0; v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

// The end of the entries (where the next one goes).
u32 IndexEnd(const u8 *index) {
  u32 at = 1;
  while (at + 1 < kIndexSize && index[at] != 0) at += 2 + index[at + 1];
  // A stored length can carry the walk past the area; the clamp then makes the index look full.
  return std::min(at, kIndexSize);
}

// Returns 0 when there is no entry, which is unambiguous because the first one starts at 1.
u32 FindEntry(const u8 *index, u8 certSlot) {
  for (u32 at = 1; at + 1 < kIndexSize && index[at] != 0; at += 2 + index[at + 1])
    if (index[at] == certSlot) return at;
  return 0;
}

}  // namespace

// Takes 14 digits, year to second, and writes 12 without seconds or a terminating zero. The carry
// runs through day, month and year: 20231231183000 becomes 202401010230.
bool ShiftEightHours(const char *in, char out[12]) {
  for (u32 i = 0; i < 14; ++i)
    if (in[i] < '0' || in[i] > '9') return false;
  u32 year = Digits(in, 4), month = Digits(in + 4, 2), day = Digits(in + 6, 2), hour = Digits(in + 8, 2) + 8;
  // The month indexes kDays below, so it must be in range first.
  if (month < 1 || month > 12) return false;
  if (hour >= 24) {
    hour -= 24;
    static const u32 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The token's convention: a leap year is a two-digit year divisible by 4.
    const u32 length = month == 2 && (year % 100) % 4 == 0 ? 29 : kDays[month - 1];
    if (++day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  PutDigits(out, 4, year);
  PutDigits(out + 4, 2, month);
  PutDigits(out + 6, 2, day);
  PutDigits(out + 8, 2, hour);
  std::memcpy(out + 10, in + 10, 2);
  return true;
}

u32 CertIndexAdd(u32 slot, const void *data) {
  if (data == nullptr) return QE_ERR_INVALID_PARAM;
  u32 words[3];
  std::memcpy(words, data, sizeof words);
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, 0, words[1], &ctx); rc != 0) return rc;
  const u8 *info = CachedRecord(ctx, words[1]) + KeyInfoOffset(words[2]);
  if (info[kKiCert] == 0) return FAT_ERR_CERT;
  u8 *shared = ctx->block + shm::kRecordArea;
  const u8 certSlot = info[kKiCertSlot];
  // A slot that is already listed counts as success and its entry is left as it is.
  if (FindEntry(shared, certSlot) != 0) return 0;
  u32 length = 0;
  if (u32 rc = CertLengthOf(info, &length); rc != 0) return rc;
  std::vector<u8> cert(length);
  if (u32 rc = fatReadCert(ctx, certSlot, cert.data(), length); rc != 0) return rc;
  char notBefore[32] = {}, notAfter[32] = {}, shifted[2][12];
  u32 nbLen = sizeof notBefore - 1, naLen = sizeof notAfter - 1, classLen = 4;
  u8 signatureClass[4] = {};
  if (u32 rc = asn1::CertGetParam(cert.data(), length, CERT_PARAM_NOT_BEFORE, reinterpret_cast<u8 *>(notBefore), &nbLen);
      rc != 0)
    return rc;
  if (u32 rc = asn1::CertGetParam(cert.data(), length, CERT_PARAM_NOT_AFTER, reinterpret_cast<u8 *>(notAfter), &naLen);
      rc != 0)
    return rc;
  if (u32 rc = asn1::CertGetParam(cert.data(), length, CERT_PARAM_SIGN_ALG, signatureClass, &classLen); rc != 0)
    return rc;
  if (nbLen < 14 || naLen < 14 || !ShiftEightHours(notBefore, shifted[0]) || !ShiftEightHours(notAfter, shifted[1]))
    return FAT_ERR_CERT;
  // The new index is built in a copy, so a full index returns with the shared bytes unchanged, and
  // WriteTableArea gets both the old and the new content.
  u8 next[kIndexSize];
  std::memcpy(next, shared, kIndexSize);
  const u32 at = IndexEnd(next);
  if (at + kEntrySize > kIndexSize) return FAT_ERR_NO_FREE_ID;
  next[0] = 1;
  next[at] = certSlot;
  next[at + 1] = kEntryData;
  next[at + 2] = Le32At(signatureClass) == ASYM_ALG_RSA ? 1 : 2;
  // Only the 8 date digits are stored, so the shift shows only when it crosses midnight.
  std::memcpy(next + at + 3, shifted[0], 8);
  std::memcpy(next + at + 11, shifted[1], 8);
  return WriteTableArea(ctx, kIndexFile, shared, next, kIndexSize);
}

// Removes several slots with one write at the end. Slot 0 and slots without an entry are skipped,
// since 0 marks the end of the list.
u32 CertIndexRemove(BlkFatInfoTag *ctx, const u8 *certSlots, u32 n) {
  u8 *shared = ctx->block + shm::kRecordArea;
  u8 next[kIndexSize];
  std::memcpy(next, shared, kIndexSize);
  for (u32 i = 0; i < n; ++i) {
    const u32 at = certSlots[i] != 0 ? FindEntry(next, certSlots[i]) : 0;
    if (at == 0) continue;
    // Limits the size to what is left of the area, so a bad length byte cannot make the move below
    // run outside it.
    const u32 size = std::min(2u + next[at + 1], kIndexSize - at);
    std::memmove(next + at, next + at + size, kIndexSize - at - size);
    // The freed tail is zeroed so that the list still ends with a 0 slot and no old entry
    // reappears behind it.
    std::memset(next + kIndexSize - size, 0, size);
  }
  // No first entry means that the index is empty, so the leading byte that CertIndexAdd sets to 1
  // goes back to 0.
  if (next[1] == 0) next[0] = 0;
  return WriteTableArea(ctx, kIndexFile, shared, next, kIndexSize);
}

}  // namespace qe::fat
