// Session cipher, MAC and hash streams on the GM card.
#include <cstring>

#include "token/gm/gm_cos.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"

using namespace qe::gm;

namespace {

// Shared by the encrypt, decrypt and MAC starts, which differ only in the instruction byte.
u32 Init(u32 slot, u8 ins, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *p) {
  // The limit of 32 also keeps the copy below inside the 64-byte iv field.
  if (p == nullptr || p->ivLen > 32 || p->padding > 1) return GMCOS_ERR_ARGUMENT;
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(p->alg, p->mode);
  // Code 0 means the card has no such algorithm and mode, so the pair is refused here instead of
  // by the card.
  if (code == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // The IV is preceded by its own two-byte length, so the fields after it can be found: a 16-byte
  // IV makes 36 bytes of data, an empty one 20.
  d.Be16(app).Be16(cnt).Be16(keyId).Be32(code).Be16(p->ivLen).Bytes(p->iv, p->ivLen).Be32(p->padding).Be32(0);
  CardAnswer answer;
  return SendPlain(slot, ins, 0, 0, d, answer);
}

// The output of a stream command: out NULL gives the length; a short buffer 0xE0602002 with the length.
u32 Output(const CardAnswer &answer, u8 *out, u32 *olen) {
  // *olen is read as the room only when out is given, so a length query may pass it unset. The
  // length is that of the answer, which means the command has already run on the card.
  if (out == nullptr) {
    *olen = answer.len;
    return 0;
  }
  // With 32 bytes answered and room for 16, *olen becomes 32 and out is left untouched.
  if (*olen < answer.len) {
    *olen = answer.len;
    return GMCOS_ERR_BUFFER;
  }
  std::memcpy(out, answer.data, answer.len);
  *olen = answer.len;
  return 0;
}

// Sends one piece of a cipher or MAC stream, with the three ids in front of the data, and hands
// the answer to Output. The stream must have been started by the matching Init call with the same
// ids.
u32 Step(u32 slot, u8 ins, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen, bool final) {
  // Null data passes only in a final step of length 0, where the caller has nothing left to add.
  // olen is required even when out is null, because Output writes it in every case.
  if ((data == nullptr && (!final || len != 0)) || olen == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Be16(app).Be16(cnt).Be16(keyId).Bytes(data, len);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, ins, 0, 0, d, answer); rc != 0) return rc;
  return Output(answer, out, olen);
}

// The hash counterpart of Step. Its command carries no application, container or key id, so
// nothing in it tells two hash streams on one slot apart.
u32 HashStep(u32 slot, u8 ins, const u8 *data, u32 len, u8 *out, u32 *olen, bool final) {
  if ((data == nullptr && (!final || len != 0)) || olen == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(data, len);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, ins, 0, 0, d, answer); rc != 0) return rc;
  return Output(answer, out, olen);
}

}  // namespace

QE_API u32 GMCosEncryptInit(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *params) {
  return Init(slot, 0xA4, app, cnt, keyId, params);
}
QE_API u32 GMCosEncrypt(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  // A one-shot call is not marked final, so null data is refused here even with length 0, unlike
  // in GMCosEncryptFinal.
  return Step(slot, 0xA6, app, cnt, keyId, data, len, out, olen, false);
}
QE_API u32 GMCosEncryptUpdate(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xA8, app, cnt, keyId, data, len, out, olen, false);
}
QE_API u32 GMCosEncryptFinal(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xAA, app, cnt, keyId, data, len, out, olen, true);
}
QE_API u32 GMCosDecryptInit(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *params) {
  return Init(slot, 0xAC, app, cnt, keyId, params);
}
QE_API u32 GMCosDecrypt(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xAE, app, cnt, keyId, data, len, out, olen, false);
}
QE_API u32 GMCosDecryptUpdate(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xB0, app, cnt, keyId, data, len, out, olen, false);
}
QE_API u32 GMCosDecryptFinal(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xB2, app, cnt, keyId, data, len, out, olen, true);
}
QE_API u32 GMCosMacInit(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *params) {
  return Init(slot, 0xBC, app, cnt, keyId, params);
}
QE_API u32 GMCosMac(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xBE, app, cnt, keyId, data, len, out, olen, false);
}
// An update yields no MAC yet, so this builds the command itself instead of using Step, which
// requires olen. Only the card's status is returned.
QE_API u32 GMCosMacUpdate(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len) {
  if (data == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Be16(app).Be16(cnt).Be16(keyId).Bytes(data, len);
  CardAnswer answer;
  return SendPlain(slot, 0xC0, 0, 0, d, answer);
}
QE_API u32 GMCosMacFinal(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return Step(slot, 0xC2, app, cnt, keyId, data, len, out, olen, true);
}

QE_API u32 GMCosHashInit(u32 slot, u32 hashAlg, const BlkAsymKeyTag *key, const u8 *id, u32 idLen) {
  const u32 code = GMCosHashCode(hashAlg);
  // The "none" value here is 0xFF, not 0 as for the cipher codes, so a hash code of 0 goes through
  // to the card.
  if (code == 0xFF) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // For the other hashes the command carries no data, and key and id are ignored.
  if (code == 1) {
    // SM3 starts from the signer's Z value: the key and the identity are required.
    if (key == nullptr || key->length != 32 || id == nullptr) return GMCOS_ERR_ARGUMENT;
    // Coordinate length, X, Y, identity length, identity: a 16-byte identity makes 4 + 32 + 32 + 4
    // + 16 = 88 bytes.
    d.Be32(32).Bytes(key->body.sm2.x, 32).Bytes(key->body.sm2.y, 32).Be32(idLen).Bytes(id, idLen);
  }
  CardAnswer answer;
  // The hash is chosen by P2; the later hash commands do not repeat it, so the card has to
  // remember it from here.
  return SendPlain(slot, 0xB4, 0, static_cast<u8>(code), d, answer);
}
QE_API u32 GMCosHash(u32 slot, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return HashStep(slot, 0xB6, data, len, out, olen, false);
}
// As with GMCosMacUpdate, there is no output to return, so HashStep and its olen are not used.
QE_API u32 GMCosHashUpdate(u32 slot, const u8 *data, u32 len) {
  if (data == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(data, len);
  CardAnswer answer;
  return SendPlain(slot, 0xB8, 0, 0, d, answer);
}
QE_API u32 GMCosHashFinal(u32 slot, const u8 *data, u32 len, u8 *out, u32 *olen) {
  return HashStep(slot, 0xBA, data, len, out, olen, true);
}
