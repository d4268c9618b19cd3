// File, container and certificate commands of the GM card.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

const u8 *Text(const char *s) { return reinterpret_cast<const u8 *>(s); }

// Container names: 1 to 64 bytes.
bool CntName(const char *name, u32 len) { return name != nullptr && len >= 1 && len <= 64; }

// The name's length is not sent: the name simply runs to the end of the command data, so nothing
// may be appended after it.
ApduBuilder AppAndName(u16 app, const char *name, u32 len) {
  ApduBuilder d{};
  d.Be16(app).Bytes(Text(name), len);
  return d;
}

// Serves create and open, which take the same data and both answer with a two-byte container id.
// *cnt is written only on success.
u32 CntIdCommand(u32 slot, u8 ins, u16 app, const char *name, u32 len, u16 *cnt) {
  if (!CntName(name, len) || cnt == nullptr) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, ins, 0, 0, AppAndName(app, name, len), answer); rc != 0) return rc;
  if (answer.len < 2) return GMCOS_ERR_ANSWER;
  *cnt = Be16At(answer.data);
  return 0;
}

// A name list; an empty-list status gives the list of one zero byte.
u32 NameList(u32 slot, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, u16 emptyStatus, u8 *out, u32 *len) {
  if (len == nullptr) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  u32 rc = SendPlain(slot, ins, p1, p2, data, answer);
  // The status that means "empty" differs per command, so the caller names it; 0 turns this off
  // and every card error is then returned as it is.
  if (emptyStatus != 0 && rc == (DRV_CARD_SW | emptyStatus)) {
    const u8 empty = 0;
    return ReturnBytes(&empty, 1, out, len);
  }
  if (rc != 0) return rc;
  return ReturnBytes(answer.data, answer.len, out, len);
}

}  // namespace

QE_API u32 GMCosFileCreate(u32 slot, u16 app, u32 kind, const char *name, u32 size, u32 readRights, u32 writeRights) {
  if (name == nullptr) return GMCOS_ERR_ARGUMENT;
  // Stops at 32 bytes, so a name filling a 32-byte field without a terminator is read correctly
  // and a longer one is cut.
  const u32 nameLen = static_cast<u32>(strnlen(name, 32));
  ApduBuilder d{};
  // The name field is 64 bytes for kind 1 and 32 otherwise: a 5-byte name gets 59 or 27 zeros. As
  // nameLen never exceeds 32, the subtraction cannot wrap.
  d.Bytes(Text(name), nameLen).Zeros((kind == 1 ? 64 : 32) - nameLen).Be32(size).Be32(readRights).Be32(writeRights);
  CardAnswer answer;
  // The application id travels in P1 and P2 here, not at the front of the data: 0x0102 gives P1 01
  // and P2 02.
  return SendPlain(slot, 0x30, static_cast<u8>(app >> 8), static_cast<u8>(app), d, answer);
}

QE_API u32 GMCosFileDelete(u32 slot, u16 app, const char *name, u32 len) {
  if (name == nullptr || len == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // Unlike in GMCosFileCreate, the name goes in the caller's length without zero filling.
  d.Bytes(Text(name), len);
  CardAnswer answer;
  return SendPlain(slot, 0x32, static_cast<u8>(app >> 8), static_cast<u8>(app), d, answer);
}

QE_API u32 GMCosFileEnum(u32 slot, u16 app, u8 *out, u32 *len) {
  // No empty-list status is given, so an error status from the card reaches the caller even if it
  // only means that there are no files.
  return NameList(slot, 0x34, static_cast<u8>(app >> 8), static_cast<u8>(app), ApduBuilder{}, 0, out, len);
}

QE_API u32 GMCosFileGetInfo(u32 slot, u16 app, const char *name, u32 len, u8 out[44]) {
  if (name == nullptr || len == 0 || out == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(Text(name), len);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x36, static_cast<u8>(app >> 8), static_cast<u8>(app), d, answer); rc != 0) return rc;
  // A size above any object the token can hold is bad card data: every reader of a file sizes its room by it.
  if (answer.len != 12 || !TokenObjectLengthFits(Be32At(answer.data))) return GMCOS_ERR_ANSWER;
  std::memset(out, 0, 44);
  // The name is the caller's own, not one read from the card. It is cut at 32 bytes, and one that
  // fills the field has no terminator.
  std::memcpy(out, name, std::min<u32>(len, 32));
  // The three numbers move from card offsets 0, 4 and 8 to 32, 36 and 40 of out, ending exactly at
  // its 44 bytes.
  for (u32 i = 0; i < 3; ++i) {
    const u32 v = Be32At(answer.data + 4 * i);
    std::memcpy(out + 32 + 4 * i, &v, 4);
  }
  return 0;
}

QE_API u32 GMCosFileRead(u32 slot, u16 app, const char *name, u32 nlen, u32 offset, u32 length, u8 *out, u32 *olen) {
  // These limits follow the field widths: 24 bits for the offset, 16 for the lengths. A larger
  // value would be cut silently and address another part of the file.
  if (name == nullptr || nlen == 0 || nlen > 0xFFFF || offset > 0xFFFFFF || length > 0xFFFF || olen == nullptr)
    return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // The offset is split: 0x012345 sends 23 45 here and 01 in P2.
  d.Be16(app).Be16(offset & 0xFFFF).Be16(length).Be16(nlen).Bytes(Text(name), nlen);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x38, 0, static_cast<u8>(offset >> 16), d, answer); rc != 0) return rc;
  return ReturnBytes(answer.data, answer.len, out, olen);
}

QE_API u32 GMCosFileWrite(u32 slot, u16 app, const char *name, u32 nlen, u32 offset, const u8 *data, u32 dlen) {
  if (name == nullptr || nlen == 0 || nlen > 0xFFFF || offset > 0xFFFFFF || dlen > 0xFFFF ||
      (data == nullptr && dlen != 0))
    return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // Name and data each carry their own length because one follows the other. The order also
  // differs from the read command, where the data length stands before the name.
  d.Be16(app).Be16(offset & 0xFFFF).Be16(nlen).Bytes(Text(name), nlen).Be16(dlen).Bytes(data, dlen);
  CardAnswer answer;
  return SendPlain(slot, 0x3A, 0, static_cast<u8>(offset >> 16), d, answer);
}

// Success does not tell a new container from an existing one: both cases return 0 with a valid id.
QE_API u32 GMCosCntCreate(u32 slot, u16 app, const char *name, u32 len, u16 *cnt) {
  u32 rc = CntIdCommand(slot, 0x40, app, name, len, cnt);
  // The container exists already: the card hands out the id of the one of that name.
  if (rc == (DRV_CARD_SW | 0x6E02)) return GMCosCntOpen(slot, app, name, len, cnt);
  return rc;
}

QE_API u32 GMCosCntOpen(u32 slot, u16 app, const char *name, u32 len, u16 *cnt) {
  return CntIdCommand(slot, 0x42, app, name, len, cnt);
}

QE_API u32 GMCosCntClose(u32 slot, u16 app, u16 cnt) {
  ApduBuilder d{};
  d.Be16(app).Be16(cnt);
  CardAnswer answer;
  return SendPlain(slot, 0x44, 0, 0, d, answer);
}

QE_API u32 GMCosCntEnum(u32 slot, u16 app, u8 *out, u32 *len) {
  // out is checked here because NameList itself tests only len.
  if (out == nullptr || len == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Be16(app);
  return NameList(slot, 0x46, 0, 0, d, 0x6A94, out, len);
}

QE_API u32 GMCosCntDelete(u32 slot, u16 app, const char *name, u32 len) {
  if (!CntName(name, len)) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  return SendPlain(slot, 0x48, 0, 0, AppAndName(app, name, len), answer);
}

QE_API u32 GMCosCntGetInfo(u32 slot, u16 app, const char *name, u32 len, u8 out[19]) {
  if (!CntName(name, len) || out == nullptr) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x4A, 0, 0, AppAndName(app, name, len), answer); rc != 0) return rc;
  // The key type, both key lengths and both certificate flags must be there: a shorter answer padded with zeros
  // would read as an empty container, which a delete may then remove whole.
  if (answer.len < 11) return GMCOS_ERR_ANSWER;
  std::memset(out, 0, 19);
  std::memcpy(out, answer.data, std::min<u32>(answer.len, 19));
  // Turns a big-endian number of the answer into host order in place.
  auto reverse = [&](u32 at) {
    const u32 v = Be32At(out + at);
    std::memcpy(out + at, &v, 4);
  };
  // The layout is packed: one byte, two numbers at 1 and 5, two flag bytes at 9 and 10, then two
  // numbers at 11 and 15, which makes 19 bytes.
  reverse(1);
  reverse(5);
  // The last two numbers are optional; after an 11-byte answer they stay zero from the memset.
  if (answer.len >= 12) {
    reverse(11);
    reverse(15);
  }
  return 0;
}

QE_API u32 GMCosCntWriteCert(u32 slot, u16 app, u16 cnt, u32 type, const u8 *cert, u32 len) {
  if (cert == nullptr || len == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // Type 2 is sent as 1 and any other type as 0. Nine bytes precede the certificate, so one of
  // 1000 bytes makes 1009 bytes of data.
  d.Be16(app).Be16(cnt).Byte(type == 2 ? 1 : 0).Be32(len).Bytes(cert, len);
  CardAnswer answer;
  return SendPlain(slot, 0x4C, 0, 0, d, answer);
}

QE_API u32 GMCosCntReadCert(u32 slot, u16 app, u16 cnt, u32 type, u8 *out, u32 *len) {
  if (out == nullptr || len == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Be16(app).Be16(cnt);
  CardAnswer answer;
  // The same choice as in GMCosCntWriteCert, but here it travels in P1 instead of the data.
  if (u32 rc = SendPlain(slot, 0x4E, type == 2 ? 1 : 0, 0, d, answer); rc != 0) return rc;
  // Must come before the next check, whose subtraction would wrap on an answer of fewer than four
  // bytes.
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  const u32 certLen = Be32At(answer.data);
  // With 604 bytes answered, a stated length of 600 passes and 601 is refused. Bytes beyond the
  // stated length are not returned.
  if (certLen > answer.len - 4) return GMCOS_ERR_ANSWER;
  return ReturnBytes(answer.data + 4, certLen, out, len);
}
