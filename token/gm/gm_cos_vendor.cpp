// The GM card's vendor commands: the escape 80 33 with its sub-commands, fingerprints (80 57) and remote PIN
// unblocking (80 3B).
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

// Wraps vendor functions of the card in the instruction 80 33, where the first data byte names the
// sub-command and a length of one or two bytes follows it. Escape sends these, while the
// fingerprint and PIN unblocking commands call Send directly with their own instruction and pick
// the operation by P1. Sub-lengths are written by hand, so a change to a command's fields must
// change the number in front of them too. The RSA and ECC pair imports build a body and let
// ImportPart frame it.
constexpr u8 kEscape = 0x33;

u32 Escape(u32 slot, bool sm, const ApduBuilder &d, Lc form, CardAnswer &answer) {
  return Send(slot, sm, 0x80, kEscape, 0, 0, d, form, answer);
}

u8 UsageByte(u32 usage) { return usage == 2 ? 1 : 0; }

// ED: the head of a private-key operation (sub-length counts from the application id on).
ApduBuilder PrivateOp(u16 app, u16 cnt, u32 usage, u32 rest) {
  ApduBuilder d{0xED};
  // rest counts the bytes the caller appends, and the 6 covers app, cnt and the two single bytes.
  // RSA input of 256 bytes has rest 260 and sub-length 266.
  d.Be16(rest + 6).Be16(app).Be16(cnt).Byte(0).Byte(UsageByte(usage));
  return d;
}

// u32 length then that many bytes, by the size-query convention.
u32 LengthPrefixed(const CardAnswer &answer, u8 *out, u32 *olen) {
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  const u32 n = Be32At(answer.data);
  if (n > answer.len - 4) return GMCOS_ERR_ANSWER;
  return ReturnBytes(answer.data + 4, n, out, olen);
}

// EF: one part of an extended import. body is everything after the u32 length of what follows.
u32 ImportPart(u32 slot, u16 app, u16 cnt, u16 part, u8 flags, u8 format, const ApduBuilder &body) {
  ApduBuilder d{0xEF};
  // The 12 is app, cnt and part (6), flags and format (2) and the body length (4), so a 1288-byte
  // body gives 1300.
  d.Be16(12 + body.Size()).Be16(app).Be16(cnt).Be16(part).Byte(flags).Byte(format).Be32(body.Size());
  d.Bytes(body.Data(), body.Size());
  CardAnswer answer;
  u32 rc = Escape(slot, true, d, Lc::Extended, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}

// Bit 0 is set in either case, usage 2 adds bit 2 and spec 2 adds bit 1: both at 2 give 7, both at
// 1 give 1.
u8 ImportFlags(u32 spec, u32 usage) { return static_cast<u8>((usage == 2 ? 5 : 1) | (spec == 2 ? 2 : 0)); }

}  // namespace

QE_API u32 GMCos_Ex_BlankDev(u32 slot) {
  CardAnswer answer;
  return Escape(slot, true, ApduBuilder{0xE0, 0x00}, Lc::Extended, answer);
}

QE_API u32 GMCos_Ex_InitShareAdminPin(u32 slot, const u8 *pin, u32 len) {
  // A zero length must be refused, because the request would then be the E0 00 of
  // GMCos_Ex_BlankDev. The upper limit comes from the one-byte length.
  if (pin == nullptr || len == 0 || len > 0xFF) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xE0, static_cast<u8>(len)};
  d.Bytes(pin, len);
  CardAnswer answer;
  u32 rc = Escape(slot, true, d, Lc::Extended, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}

QE_API u32 GMCos_Ex_GetShareAdminPinInfo(u32 slot, u8 selector, u8 *a, u8 *b, u8 *c) {
  CardAnswer answer;
  if (u32 rc = Escape(slot, false, ApduBuilder{0xE3, 0x04, 0x00, 0x00, 0x00, selector}, Lc::Extended, answer); rc != 0)
    return rc;
  // Bytes 0 and 1 of the answer are skipped, so five are needed to reach the last value.
  // GMCos_Ex_GetDefaultPinInfo sends the same six bytes in short form and reads from byte 0.
  if (answer.len < 5) return GMCOS_ERR_ANSWER;
  if (a != nullptr) *a = answer.data[2];
  if (b != nullptr) *b = answer.data[3];
  if (c != nullptr) *c = answer.data[4];
  return 0;
}

QE_API u32 GMCos_Ex_GetDefaultPinInfo(u32 slot, u8 selector, u8 *first, u8 *second, u8 *third, u8 *fourth) {
  CardAnswer answer;
  if (u32 rc = Escape(slot, false, ApduBuilder{0xE3, 0x04, 0x00, 0x00, 0x00, selector}, Lc::Short, answer); rc != 0)
    return rc;
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  // The first two outputs are crossed: first takes byte 1 and second takes byte 0.
  if (first != nullptr) *first = answer.data[1];
  if (second != nullptr) *second = answer.data[0];
  if (third != nullptr) *third = answer.data[2];
  if (fourth != nullptr) *fourth = answer.data[3];
  return 0;
}

QE_API u32 GMCos_Ex_AppCreate(u32 slot, const BlkGMAppCreateTag *record, u32 word1, u32 word2) {
  if (record == nullptr) return GMCOS_ERR_ARGUMENT;
  // 0x58 is 88 bytes: 8 for the two words, which leaves 80 for what AppCreateData returns. A
  // record of another size needs another constant here.
  ApduBuilder d{0xE4, 0x58};
  ApduBuilder r = AppCreateData(*record);
  d.Bytes(r.Data(), r.Size()).Be32(word1).Be32(word2);
  QeMemSafeClear(r.Raw().data(), r.Size());
  CardAnswer answer;
  u32 rc = Escape(slot, true, d, Lc::Short, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}

QE_API u32 GMCos_Ex_AttrFileCreate(u32 slot, u16 app, u16 fid, u8 b, u32 w1, u32 w2, u32 w3, u32 w4) {
  ApduBuilder d{0xE5, 0x15};
  d.Be16(app).Be16(fid).Byte(b).Be32(w1).Be32(w2).Be32(w3).Be32(w4);
  CardAnswer answer;
  return Escape(slot, false, d, Lc::Short, answer);
}

QE_API u32 GMCos_Ex_AttrFileGetFileSize(u32 slot, u16 app, u16 fid, u32 *s1, u32 *s2, u32 *s3, u32 *s4, u32 *s5,
                                        u32 *s6, u32 *s7) {
  ApduBuilder d{0xE6, 0x04};
  d.Be16(app).Be16(fid);
  CardAnswer answer;
  if (u32 rc = Escape(slot, false, d, Lc::Short, answer); rc != 0) return rc;
  // Seven u32 values make 28 bytes, and value i sits at 4 * i. Outputs the caller passes as null
  // are skipped.
  if (answer.len < 28) return GMCOS_ERR_ANSWER;
  u32 *outs[7] = {s1, s2, s3, s4, s5, s6, s7};
  for (u32 i = 0; i < 7; ++i)
    if (outs[i] != nullptr) *outs[i] = Be32At(answer.data + 4 * i);
  return 0;
}

QE_API u32 GMCos_Ex_AttrFileRead(u32 slot, u16 app, u16 fid, u8 b, u32 w, u8 *out, u32 *len) {
  if (len == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xE7, 0x09};
  d.Be16(app).Be16(fid).Byte(b).Be32(w);
  CardAnswer answer;
  if (u32 rc = Escape(slot, false, d, Lc::Short, answer); rc != 0) return rc;
  // The first four bytes are not handed to the caller, so an answer of exactly four bytes passes
  // this test and leaves zero bytes for ReturnBytes.
  if (answer.len < 4) return GM_ERR_ATTR_SHORT;
  return ReturnBytes(answer.data + 4, answer.len - 4, out, len);
}

QE_API u32 GMCos_Ex_AttrFileWrite(u32 slot, u16 app, u16 fid, u8 b, const u8 *data, u32 len) {
  if (data == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder d{0xE8};
  // The 9 covers app, fid, b and the u32 length. The sub-length has two bytes here, in step with
  // the extended form, because a write can exceed the short form.
  d.Be16(len + 9).Be16(app).Be16(fid).Byte(b).Be32(len).Bytes(data, len);
  CardAnswer answer;
  return Escape(slot, false, d, Lc::Extended, answer);
}

QE_API u32 GMCos_Ex_AttrFileDelete(u32 slot, u16 app, u16 fid, u8 b1, u8 b2) {
  ApduBuilder d{0xE9, 0x06};
  d.Be16(app).Be16(fid).Byte(b1).Byte(b2);
  CardAnswer answer;
  u32 rc = Escape(slot, false, d, Lc::Short, answer);
  // Card status 6A93 is reported as success; other failures pass through unchanged.
  return rc == (DRV_CARD_SW | 0x6A93) ? 0u : rc;
}

QE_API u32 GMCos_Ex_GenKeyPair(u32 slot, u16 app, u16 cnt, u32 usage, u32 bits, BlkAsymKeyTag *key) {
  u8 algByte = 0;
  switch (bits) {
    case 1024: algByte = 0x01; break;
    case 2048: algByte = 0x02; break;
    case 4096: algByte = 0x04; break;
    // 256 is the one size that means SM2 here. Its 64-byte answer is X then Y, while the RSA sizes
    // answer with a bare modulus of bits / 8 bytes, 256 for 2048 bits.
    case 256: algByte = 0x81; break;
    default: return GMCOS_ERR_ARGUMENT;
  }
  if (key == nullptr || (usage != 1 && usage != 2)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xEA, 0x08};
  d.Be16(app).Be16(cnt).Byte(0).Byte(0).Byte(algByte).Byte(usage == 2 ? 0x01 : 0x02);
  CardAnswer answer;
  if (u32 rc = Escape(slot, false, d, Lc::Short, answer); rc != 0) return rc;
  const u32 bytes = bits / 8;
  if (bits == 256) {
    if (answer.len < 64) return GMCOS_ERR_ANSWER;
    Sm2KeyFrom(answer.data, answer.data + 32, 32, key);
  } else {
    if (answer.len < bytes) return GMCOS_ERR_ANSWER;
    RsaKeyFrom(answer.data, bytes, key);
  }
  return 0;
}

QE_API u32 GMCos_Ex_DeleteCnt(u32 slot, u16 app, u16 cnt, u32 usage, u32 selector) {
  if (selector != 16 && selector != 32) return GM_ERR_NOT_SUPPORTED;
  ApduBuilder d{static_cast<u8>(selector == 16 ? 0xEC : 0xEB), 0x08};
  d.Be16(app).Be16(cnt).Zeros(3).Byte(UsageByte(usage));
  CardAnswer answer;
  return Escape(slot, false, d, Lc::Short, answer);
}

QE_API u32 GMCos_Ex_RsaPriKeyOperation(u32 slot, u16 app, u16 cnt, u32 usage, const u8 *data, u32 len, u8 *out,
                                       u32 *olen) {
  if (data == nullptr || len == 0 || olen == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = PrivateOp(app, cnt, usage, len + 4);
  d.Be32(len).Bytes(data, len);
  CardAnswer answer;
  if (u32 rc = Escape(slot, true, d, Lc::Auto, answer); rc != 0) return rc;
  return LengthPrefixed(answer, out, olen);
}

QE_API u32 GMCos_Ex_ECCPriKeyOperation(u32 slot, u16 app, u16 cnt, u32 usage, u32, const u8 *in1, u32 len1,
                                       const u8 *in2, u32 len2, u8 *sig, u32 *slen) {
  if (in2 == nullptr) return QE_ERR_INVALID_PARAM;
  // One-byte length: both inputs together must stay below 239 bytes.
  if ((in1 == nullptr && len1 != 0) || len1 > 238 || len2 > 238 || len1 + len2 > 238 || slen == nullptr)
    return GMCOS_ERR_ARGUMENT;
  // The limit of 238 follows from the frame: ED, two length bytes, 6 fixed bytes and two u32
  // lengths make 17, and 17 + 238 = 255. The lengths were tested singly before their sum, so the
  // sum cannot wrap.
  ApduBuilder d = PrivateOp(app, cnt, usage, len1 + len2 + 8);
  d.Be32(len1).Bytes(in1, len1).Be32(len2).Bytes(in2, len2);
  CardAnswer answer;
  if (u32 rc = Escape(slot, true, d, Lc::Short, answer); rc != 0) return rc;
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  // This answer counts bytes, not the bits GMCosECCSign gets, so 32 is used undivided and 64 bytes
  // are returned.
  const u32 bytes = Be32At(answer.data);
  if (bytes == 0 || bytes > 64 || answer.len < 4 + 2 * bytes) return GMCOS_ERR_ANSWER;
  if (sig == nullptr) return GMCOS_ERR_ARGUMENT;
  if (*slen < 2 * bytes) return GM_ERR_SHORT_BUFFER;
  std::memcpy(sig, answer.data + 4, 2 * bytes);
  *slen = 2 * bytes;
  return 0;
}

QE_API u32 GMCos_Ex_Sm2Dec(u32 slot, u16 app, u16 cnt, u32 usage, u32 n, const u8 *cipher, u32 len, u8 *out,
                           u32 *olen) {
  // C1 (x, y of 32 bytes), C3 (32 bytes), then at least one byte of C2.
  if (n != 32 || cipher == nullptr || len <= 3 * n || olen == nullptr) return GMCOS_ERR_ARGUMENT;
  // C2 is what is left after 64 bytes of point and 32 of hash: a 112-byte cipher has 16. The
  // length test above guarantees at least 1 and keeps the subtraction from wrapping.
  const u32 c2Len = len - 2 * n - 32;
  ApduBuilder d = PrivateOp(app, cnt, usage, len + 8);
  d.Be32(n * 8).Bytes(cipher, 2 * n).Bytes(cipher + 2 * n, 32).Be32(c2Len).Bytes(cipher + 2 * n + 32, c2Len);
  CardAnswer answer;
  if (u32 rc = Escape(slot, true, d, Lc::Auto, answer); rc != 0) return rc;
  return LengthPrefixed(answer, out, olen);
}

QE_API u32 GMCos_Ex_ImportRSAKeyPair(u32 slot, u16 app, u16 cnt, u32 spec, u32 usage, u32 alg, u32 mode,
                                     const u8 *wrapped, u32 wlen, u32 bits, const u8 *data, u32 dlen) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  if (code == 0 || wrapped == nullptr || data == nullptr) return GMCOS_ERR_ARGUMENT;
  const u8 flags = ImportFlags(spec, usage);
  // A 4096-bit key goes out as parts 1, 2 and 3, sent in that order and stopped at the first
  // failure; other sizes travel whole as part 0.
  if (bits != 4096) {
    ApduBuilder body{};
    body.Be32(code).Be32(wlen).Bytes(wrapped, wlen).Be32(bits).Be32(dlen).Bytes(data, dlen);
    return ImportPart(slot, app, cnt, 0x0000, flags, 0x02, body);
  }
  constexpr u32 kFirst = 1280;
  // Part 2 takes exactly 1280 bytes, so shorter data is refused before the first part is sent.
  // With dlen 1280 part 3 is still sent, with an empty body.
  if (dlen < kFirst) return GM_ERR_PARAM;
  ApduBuilder wrappedPart{};
  wrappedPart.Be32(code).Be32(wlen).Bytes(wrapped, wlen);
  if (u32 rc = ImportPart(slot, app, cnt, 0x0001, flags, 0x02, wrappedPart); rc != 0) return rc;
  ApduBuilder firstPart{};
  // The length here is that of this piece, 1280, not dlen; part 3 has no length beyond the one
  // ImportPart writes.
  firstPart.Be32(4096).Be32(kFirst).Bytes(data, kFirst);
  u32 rc = ImportPart(slot, app, cnt, 0x0002, flags, 0x02, firstPart);
  QeMemSafeClear(firstPart.Raw().data(), firstPart.Size());
  if (rc != 0) return rc;
  ApduBuilder rest{};
  rest.Bytes(data + kFirst, dlen - kFirst);
  rc = ImportPart(slot, app, cnt, 0x0003, flags, 0x02, rest);
  QeMemSafeClear(rest.Raw().data(), rest.Size());
  return rc;
}

QE_API u32 GMCos_Ex_ImportECCKeyPair(u32 slot, u16 app, u16 cnt, u32 spec, u32 usage,
                                     const BlkGMEnvelopedKeyTag *envelope) {
  if (envelope == nullptr) return GMCOS_ERR_ARGUMENT;
  u32 cb = 0, pb = 0;
  if (!EnvelopeSizes(*envelope, &cb, &pb)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder body{};
  // Same order as GMCosImportECCKeyPair uses from version byte 2 on, but without the leading
  // algorithm word. Format 0x82 marks this body where the RSA parts use 0x02.
  body.Be32(envelope->symmAlgId).Be32(envelope->bits);
  PutEnvelopeCipher(body, *envelope, cb);
  PutEnvelopePublic(body, *envelope, pb);
  body.Be32(32).Bytes(envelope->encryptedPriKey, 32);
  u32 rc = ImportPart(slot, app, cnt, 0x0000, ImportFlags(spec, usage), 0x82, body);
  QeMemSafeClear(body.Raw().data(), body.Size());
  return rc;
}

QE_API u32 GMCos_Ex_ImportAsymKey(u32 slot, u16 app, u16 cnt, u32 spec, const u8 *blob, u32 blen) {
  if (blob == nullptr || blen < 4) return GMCOS_ERR_ARGUMENT;
  u32 first = 0;
  // The first word of the blob is read in host order and goes out big-endian, so on a
  // little-endian host its bytes are reversed; the bytes after it are copied as they are.
  std::memcpy(&first, blob, 4);
  ApduBuilder d{0xEF};
  // spec fills the four bytes that ImportPart uses for part, flags and format. The 12 is app, cnt,
  // spec and blen; the first word and the remaining blen - 4 bytes add up to blen.
  d.Be16(blen + 12).Be16(app).Be16(cnt).Be32(spec).Be32(blen).Be32(first).Bytes(blob + 4, blen - 4);
  CardAnswer answer;
  u32 rc = Escape(slot, true, d, Lc::Extended, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}

QE_API u32 GMCos_Ex_SetSymmKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *key, u32 klen, u16 *keyId) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  // The short form holds 255 bytes: F7, two length bytes and 10 bytes of fixed fields take 13,
  // leaving 242 for the key.
  if (code == 0 || key == nullptr || klen == 0 || klen > 0xFF - 13) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xF7};
  d.Be16(klen + 10).Be16(app).Be16(cnt).Be32(code).Be16(klen).Bytes(key, klen);
  CardAnswer answer;
  u32 rc = Escape(slot, true, d, Lc::Short, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  if (rc != 0) return rc;
  if (answer.len < 2) return GMCOS_ERR_ANSWER;
  if (keyId != nullptr) *keyId = Be16At(answer.data);
  return 0;
}

QE_API u32 GMCos_Ex_GetMediaId(u32 slot, u8 *out, u32 *len) {
  if (Hooks().GetMediaId == nullptr) return QE_ERR_INVALID_DATA;
  return Hooks().GetMediaId(slot, out, len);
}

QE_API u32 GMCos_Ex_GetMediaIdWithLen(u32 slot, u32 n, u8 *out, u32 *len) {
  if (out == nullptr || len == nullptr || n > 0xFD) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xD1, static_cast<u8>(n)};
  d.Zeros(n);
  CardAnswer answer;
  if (u32 rc = Escape(slot, false, d, Lc::Short, answer); rc != 0) return rc;
  if (answer.len < 2) return GMCOS_ERR_ANSWER;
  // The id's length is the card's word: it must lie inside the answer and fit the caller's room.
  const u32 idLen = answer.data[1];
  if (idLen > answer.len - 2) return GMCOS_ERR_ANSWER;
  const u32 room = *len;
  *len = idLen;
  if (idLen > room) return GMCOS_ERR_BUFFER;
  std::memcpy(out, answer.data + 2, idLen);
  return 0;
}

QE_API u32 GMCos_Ex_ChangeMediaId(u32 slot, const u8 *id, u32 len) {
  if (id == nullptr || len == 0 || len > 57) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xD0, static_cast<u8>(len)};
  d.Bytes(id, len);
  CardAnswer answer;
  return Escape(slot, true, d, Lc::Short, answer);
}

QE_API u32 GMCosRegisterFp(u32 slot, u16 app, u8 b1, u8 b2, const BlkGMFpRegisterTag *request) {
  if (request == nullptr) return GMCOS_ERR_ARGUMENT;
  // At most 16 bytes of the alias, in a field of its own ahead of the words.
  u8 alias[16] = {};
  // strnlen stops at 16, so an alias that fills its field without a terminating zero is read no
  // further. Unused bytes stay zero.
  std::memcpy(alias, request->alias, strnlen(request->alias, sizeof alias));
  ApduBuilder d{};
  d.Be16(app).Byte(b1).Byte(b2).Bytes(alias, 16).Be16(request->word1).Be16(request->word2);
  // word3 is present exactly when P2 is 0x00, so this test and the one in the Send call must stay
  // in step.
  if (request->flag != 0) d.Be16(request->word3);
  CardAnswer answer;
  return Send(slot, true, 0x80, 0x57, 0x02, request->flag != 0 ? 0x00 : 0x01, d, Lc::Short, answer);
}

QE_API u32 GMCosCancelFpOperation(u32 slot) {
  CardAnswer answer;
  return Send(slot, false, 0x80, 0x57, 0x05, 0x00, ApduBuilder{}, Lc::Short, answer);
}

QE_API u32 GMCosUnregFp(u32 slot, u16 app, u8 b, u32 index) {
  ApduBuilder d{};
  d.Be16(app).Byte(b);
  // An index of 255 or more leaves the byte out and sends P2 0x00; a smaller one adds the byte and
  // sends 0x01.
  if (index < 255) d.Byte(static_cast<u8>(index));
  CardAnswer answer;
  return Send(slot, true, 0x80, 0x57, 0x04, index < 255 ? 0x01 : 0x00, d, Lc::Short, answer);
}

namespace qe::gm {

// The fingerprint list: groups of {length g, type, entries of 1 byte (index) or 17 bytes (index, alias)}.
u32 ParseFpGroups(const u8 *a, u32 len, u32 withAlias, BlkGMFpGroupTag *out, u32 *count) {
  const u32 entrySize = withAlias ? 17 : 1;
  const u32 room = *count;
  u32 groups = 0;
  for (u32 at = 0; at < len;) {
    const u32 g = a[at];
    // g counts the type byte and the entries but not itself. For 03 00 01 02 without aliases it is
    // 3: type 0, two entries with indexes 1 and 2, next group at offset 4. Zero is tested first
    // since g - 1 would wrap.
    if (g == 0 || (g - 1) % entrySize != 0 || g > len - at - 1) return GMCOS_ERR_ANSWER;
    const u32 entries = (g - 1) / entrySize;
    if (groups == room || entries > 10) return GMCOS_ERR_BUFFER;
    BlkGMFpGroupTag &r = out[groups++];
    std::memset(&r, 0, sizeof r);
    r.type = a[at + 1];
    r.count = static_cast<u8>(entries);
    r.withAlias = withAlias ? 1 : 0;
    for (u32 i = 0; i < entries; ++i) {
      const u8 *e = a + at + 2 + i * entrySize;
      r.entries[i].index = e[0];
      if (withAlias) std::memcpy(r.entries[i].alias, e + 1, 16);
    }
    at += 1 + g;
  }
  *count = groups;
  return 0;
}

}  // namespace qe::gm

QE_API u32 GMCosEnumFpIndex(u32 slot, u16 app, u32 index, u32 withAlias, BlkGMFpGroupTag *out, u32 *count) {
  if (out == nullptr || count == nullptr || *count == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Be16(app);
  if (index < 255) d.Byte(static_cast<u8>(index));
  // Bit 0 says that an index byte is present, bit 7 asks for aliases.
  const u8 p2 = static_cast<u8>((index < 255 ? 0x01 : 0x00) | (withAlias ? 0x80 : 0x00));
  CardAnswer answer;
  u32 rc = Send(slot, true, 0x80, 0x57, 0x00, p2, d, Lc::Short, answer);
  if (rc == (DRV_CARD_SW | 0x6A83)) {
    // No fingerprints: empty records, and the count says how many were written.
    const u32 records = index == 255 ? 2 : 1;
    if (*count < records) return GMCOS_ERR_BUFFER;
    std::memset(out, 0, records * sizeof *out);
    out[0].type = index == 255 ? 0 : static_cast<u8>(index);
    if (records == 2) out[1].type = 1;
    *count = records;
    return 0;
  }
  if (rc != 0) return rc;
  // 19 is the size of an aliased group with one entry: length, type and 17 bytes.
  if (answer.len < 19 && withAlias) return GMCOS_ERR_ANSWER;
  return ParseFpGroups(answer.data, answer.len, withAlias, out, count);
}

QE_API u32 GMCosGetFpInfo(u32 slot, u16 app, u8 b, u32 flag, u32 *w1, u32 *w0, u32 *state) {
  ApduBuilder d{};
  d.Be16(app).Byte(b).Byte(flag != 0 ? 3 : 0);
  CardAnswer answer;
  if (u32 rc = Send(slot, true, 0x80, 0x57, 0x01, 0x00, d, Lc::Short, answer); rc != 0) return rc;
  if (answer.len < 5) return GMCOS_ERR_ANSWER;
  // The first word of the answer is w0, although w1 comes first in the parameter list.
  if (w0 != nullptr) *w0 = Be16At(answer.data);
  if (w1 != nullptr) *w1 = Be16At(answer.data + 2);
  if (state != nullptr) *state = answer.data[4] != 0 ? 2 : 0;
  return 0;
}

QE_API u32 GMCosVerifyFp(u32 slot, u16 app, u8 index, u32 tryLong) {
  CardAnswer answer;
  if (tryLong != 0) {
    ApduBuilder d{};
    d.Be16(app).Byte(index).Byte(0).Byte(0);
    u32 rc = Send(slot, true, 0x80, 0x57, 0x03, 0x02, d, Lc::Short, answer);
    // Status 6A86 (wrong P1 or P2) is the one result that moves on to the shorter form; success
    // and other failures of the long form are final.
    if (rc != (DRV_CARD_SW | 0x6A86)) return rc;
  }
  ApduBuilder d{};
  d.Be16(app).Byte(index);
  return Send(slot, true, 0x80, 0x57, 0x03, 0x01, d, Lc::Short, answer);
}

QE_API u32 GMCosVerifyFpPINToken(u32 slot, u16 app, u8 b, u32 hashAlg, const u8 *token, u32 len) {
  constexpr u32 kTokenField = 24;
  if (token == nullptr || len == 0 || len > kTokenField) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // The token is padded with zeros to 24 bytes, so the command data is a fixed 28 bytes.
  d.Be16(app).Byte(b).Byte(static_cast<u8>(GMCosHashCode(hashAlg))).Bytes(token, len).Zeros(kTokenField - len);
  CardAnswer answer;
  u32 rc = Send(slot, true, 0x80, 0x57, 0x0D, 0x00, d, Lc::Short, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  // A failure without a count is turned into 63C0, the ISO 7816 form for a counter at zero.
  if (rc == (DRV_CARD_SW | 0x6300)) return DRV_CARD_SW | 0x63C0;
  if (rc == (DRV_CARD_SW | 0x6A8C) || rc == (DRV_CARD_SW | 0x6A83)) return GM_ERR_PIN_TOKEN;
  return rc;
}

QE_API u32 GMCosSetFpAlias(u32 slot, u16 app, u8 index, u32, const char *alias, u32 len) {
  if (alias == nullptr) return GMCOS_ERR_ARGUMENT;
  // The alias field: 16 bytes of text and a terminating zero.
  u8 field[17] = {};
  std::memcpy(field, alias, std::min<u32>(len, 16));
  ApduBuilder d{};
  d.Be16(app).Byte(index).Bytes(field, sizeof field);
  CardAnswer answer;
  return Send(slot, false, 0x80, 0x57, 0x0B, 0x01, d, Lc::Short, answer);
}

QE_API u32 GMCos_Ex_UnblockPinGetRemoteAuthParam(u32 slot, u16 app, const u8 *data, u32 len, u8 *out, u32 *olen,
                                                 u8 out64[64]) {
  // 245 is 255 less the 7 bytes of the C0 field and the 3-byte head of C1.
  if (data == nullptr || len > 245 || olen == nullptr || out64 == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xC0, 0x00, 0x04};
  d.Be16(app).Zeros(2).Byte(0xC1).Be16(len).Bytes(data, len);
  CardAnswer answer;
  if (u32 rc = Send(slot, true, 0x80, 0x3B, 0x02, 0x00, d, Lc::Short, answer); rc != 0) return rc;
  const u8 *a = answer.data;
  if (answer.len < 7 || a[0] != 0xC0) return GMCOS_ERR_ANSWER;
  const u32 first = Be16At(a + 1);
  if (first > answer.len - 3) return GMCOS_ERR_ANSWER;
  // Offset of the second field: tag, two length bytes and the value come before it. With first 16
  // it is 19, and the answer must reach 19 + 71 = 90 bytes.
  const u32 second = 3 + first;
  // C1 00 84, four further bytes, then the 64 bytes of out64: all inside the answer.
  if (answer.len < second + 3 + 4 + 64 || a[second] != 0xC1 || Be16At(a + second + 1) != 0x0084)
    return GMCOS_ERR_ANSWER;
  // out is served first, so out64 stays untouched unless ReturnBytes reports success.
  if (u32 rc = ReturnBytes(a + 3, first, out, olen); rc != 0) return rc;
  std::memcpy(out64, a + second + 7, 64);
  return 0;
}

QE_API u32 GMCos_Ex_UnblockPinRemote(u32 slot, u16 app, u32 hashAlg, const u8 *d1, u32 l1, const u8 *d2, u32 l2) {
  if (d1 == nullptr || d2 == nullptr || l1 > 0xFFFF || l2 > 0xFFFF) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{0xC0, 0x00, 0x04};
  // Three fields in a row, C0, C1 and C2, carry two-byte lengths, hence the 0xFFFF limits above.
  // Two such values can pass 255 bytes, hence the extended form.
  d.Be16(app).Zeros(2).Byte(0xC1).Be16(l1).Bytes(d1, l1).Byte(0xC2).Be16(l2).Bytes(d2, l2);
  CardAnswer answer;
  u32 rc = Send(slot, true, 0x80, 0x3B, 0x03, static_cast<u8>(GMCosHashCode(hashAlg)), d, Lc::Extended, answer);
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}
