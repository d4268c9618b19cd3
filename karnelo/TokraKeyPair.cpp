// Key-pair members of the command object: generation with the 2048-bit self-test, import of RSA key blobs,
// export of public parts (never private ones), and the token's RSA encryption and decryption.
#include "karnelo/TokraKeyPair.h"

#include <cstring>

#include "karnelo/Alg/AlgRSA.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

// Status word that the token's answers are compared with where a method returns an error code
// instead of raising one.
constexpr u32 SW_OK = 0x9000;
constexpr u32 GENERATION_ATTEMPTS = 5;
constexpr u32 SELF_TEST_LENGTH = 256;
// As a big-endian number, a block of 0x5A bytes is below any 2048-bit modulus whose top bit is
// set, so the raw RSA round trip gives it back unchanged.
constexpr u8 SELF_TEST_BYTE = 0x5A;
constexpr u32 IMPORT_COMMAND_ROOM = 4096;
// The first area of a blob holds the magic and the length words, and each further area one
// component: eight in a private blob, modulus and exponent in a public one.
constexpr u32 BLOB_AREAS_PRIVATE = 9;
constexpr u32 BLOB_AREAS_PUBLIC = 3;
constexpr u32 MODULUS_ONLY_SIZE = 64;  // the blob of flag 0x80000 claims exactly this many bytes

[[noreturn]] void Fail(u32 code) { LGN::ThrowLgnException(code); }

// The cast on the top byte keeps the shift by 24 out of the sign bit of int.
u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
void PutLe32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Copies an answer into a caller's output whose room is in *length; the length written goes back.
void CopyOut(const u8* data, u32 size, u8* out, u32* length) {
  // When the room is too small, the caller gets the needed size in *length and out stays
  // untouched.
  if (size > *length) {
    *length = size;
    Fail(TOKRA_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(out, data, size);
  *length = size;
}

// Checks the arguments of a token RSA operation; true (with the size to reserve) when output is null.
bool IsSizeQuery(u32 maximum, const u8* data, u32 length, const u8* output, u32* outputLength) {
  // A size query passes the same checks as a real call; null data is accepted only with length 0.
  if (length > maximum || outputLength == nullptr || (data == nullptr && length > 0)) Fail(TOKRA_ERR_INVALID_PARAM);
  if (output != nullptr) return false;
  *outputLength = RSA_BLOCK_MAX;
  return true;
}

// The 2048-bit self-test: the token's private key applied to 256 bytes of 0x5A must open with the new
// modulus and exponent 65537 to those bytes again.
bool SelfTestPasses(const std::vector<u8>& answer, const std::vector<u8>& modulus) {
  // The sizes are tested first because modulus[0] must exist before it is read. Its top bit shows
  // that the modulus has the full 2048 bits, not just 256 bytes.
  if (answer.size() != SELF_TEST_LENGTH || modulus.size() != SELF_TEST_LENGTH || (modulus[0] & 0x80) == 0)
    return false;
  const CAlgRSAPub key(modulus, {0x01, 0x00, 0x01});
  std::vector<u8> opened;
  if (!key.PublicRaw(answer.data(), static_cast<u32>(answer.size()), opened) || opened.size() != SELF_TEST_LENGTH)
    return false;
  for (u8 b : opened)
    if (b != SELF_TEST_BYTE) return false;
  return true;
}

// The first matching flag wins, so 0x20000 together with 0x400000 gives 0x80. A record that passed
// RecordIsValid has at least one of these flags and does not reach the final 0x00.
u8 AlgorithmByte(u32 flags) {
  if (flags & 0x20000) return 0x80;
  if (flags & 0x40000) return 0x82;
  if (flags & 0x80000) return 0x83;
  if (flags & 0x100000) return 0x84;
  if (flags & 0x400000) return 0x06;
  return 0x00;
}

bool RecordIsValid(const S_DEV_KEYPAIRINFO& r) {
  if (r.bits != 256 && r.bits != 1024 && r.bits != 2048) return false;
  if ((r.algorithmFlags & (0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x400000)) == 0) return false;
  if (r.bits == 256 && (r.algorithmFlags & 0x400000) == 0) return false;
  // The generate command counts three bytes more than extraLength in a 16-bit field, so 65532 is
  // the largest length that fits.
  return r.extraLength <= 0xFFFF - 3 && (r.extra != nullptr || r.extraLength == 0);
}

// One import record: [tag][u16 big-endian length][zero bytes up to a multiple of 4][value].
void AppendComponent(SecretBytes& command, u8 tag, const u8* value, u32 length) {
  // The stored length includes the padding: a 129-byte value goes out with length 132 and three
  // zero bytes before it, an empty one with length 0.
  const u32 padded = (length + 3) / 4 * 4;
  const u8 head[] = {tag, static_cast<u8>(padded >> 8), static_cast<u8>(padded)};
  command.Append(head, sizeof head);
  const u8 zeros[3] = {};
  command.Append(zeros, padded - length);
  command.Append(value, length);
}

}  // namespace

// Part 1 is the modulus and part 2 the exponent. With expected 0 every length from 1 to 256 is
// accepted, otherwise only that exact length. The result is a copy, so it outlives the next
// command.
std::vector<u8> CTokraSocketIns::ReadPublicPart(u8 part, u8 keyNumber, u32 expected) {
  const u8 command[] = {0xE0, 0xB4, part, keyNumber, 0x02, 0x20, 0x00};
  ExecuteExpectOk(command, sizeof command);
  // An empty part, or one that does not fit its place in the blob, would be passed on as a key.
  const u32 length = GetLength();
  if (length == 0 || length > RSA_BLOCK_MAX || (expected != 0 && length != expected)) Fail(TOKRA_ERR_INVALID_DATA);
  return std::vector<u8>(GetData(), GetData() + length);
}

u32 CTokraSocketIns::Tokra_GeneratePairKey(u8 keyNumber, u32 bits) {
  if (bits != 1024 && bits != 2048) return TOKRA_ERR_INVALID_PARAM;
  if (bits == 1024) {
    const u8 command[] = {0xE0, 0x46, 0x00, keyNumber, 0x02, 0x00, 0x10};
    return Execute(command, sizeof command) == SW_OK ? 0 : GetLastError();
  }
  const u8 command[] = {0xE0, 0x46, 0x00, keyNumber, 0x02, 0x01, 0x20};
  // Only a failed self-test leads to another try; a command the token refuses ends the call at
  // once with its error.
  for (u32 attempt = 0; attempt < GENERATION_ATTEMPTS; ++attempt) {
    if (Execute(command, sizeof command) != SW_OK) return GetLastError();
    // A key is accepted only on its self-test; an answer without one is treated as a failed test.
    const std::vector<u8> answer(GetData(), GetData() + GetLength());
    // The self-test answer must be copied before this command, because afterwards GetData and
    // GetLength describe the modulus.
    const u8 readModulus[] = {0xE0, 0xB4, 0x01, keyNumber, 0x02, 0x20, 0x00};
    if (Execute(readModulus, sizeof readModulus) != SW_OK) return GetLastError();
    const std::vector<u8> modulus(GetData(), GetData() + GetLength());
    if (SelfTestPasses(answer, modulus)) return 0;
  }
  return TOKRA_ERR_GENERAL;
}

// Sends one generate command for a record that RecordIsValid has accepted; which counts from 1.
u32 CTokraSocketIns::X_GenPairKeyEx(u32 mode, u32 which, S_DEV_KEYPAIRINFO* record) {
  u8 p1 = record->p1Base;
  // With p1Base 0x01 and noP1Bit40 zero, the first of two keys gets 0x01 + 0x40 + 0x80 = 0xC1 and
  // the second 0x41.
  if (record->noP1Bit40 == 0) p1 = static_cast<u8>(p1 + 0x40);
  if (mode == 2 && which == 1) p1 = static_cast<u8>(p1 + 0x80);
  // Counts the last three bytes of head (zero, size, algorithm) and the extra data behind them.
  const u32 lc = record->extraLength + 3;
  // 1024 bits give 16, 2048 give 32, and 256 give 4 + 0x80 = 0x84.
  const u8 size = static_cast<u8>(record->bits / 64 + (record->bits == 256 ? 0x80 : 0));
  const u8 head[] = {0xE0, 0x46, p1, static_cast<u8>(record->keyNumber), 0x00, static_cast<u8>(lc >> 8),
                     static_cast<u8>(lc), 0x00, size, AlgorithmByte(record->algorithmFlags)};
  std::vector<u8> command(head, head + sizeof head);
  command.insert(command.end(), record->extra, record->extra + record->extraLength);
  if (Execute(command.data(), static_cast<u32>(command.size())) != SW_OK) return GetLastError();
  // answerLength is still the caller's room here and becomes the answer's length below, also when
  // no buffer was given.
  if (record->answer != nullptr) {
    if (GetLength() > record->answerLength) return TOKRA_ERR_BUFFER_TOO_SMALL;
    std::memcpy(record->answer, GetData(), GetLength());
  }
  record->answerLength = GetLength();
  return 0;
}

// mode is also the number of records, one or two.
u32 CTokraSocketIns::Tokra_GeneratePairKeyEx(u32 mode, S_DEV_KEYPAIRINFO* records) {
  if ((mode != 1 && mode != 2) || records == nullptr) return TOKRA_ERR_INVALID_PARAM;
  // Both records are checked before the first command, so a bad second record cannot leave a first
  // key already generated.
  for (u32 i = 0; i < mode; ++i)
    if (!RecordIsValid(records[i])) return TOKRA_ERR_INVALID_PARAM;
  for (u32 i = 0; i < mode; ++i)
    if (u32 result = X_GenPairKeyEx(mode, i + 1, &records[i]); result != 0) return result;
  // The public keys are read only after every generation has succeeded.
  for (u32 i = 0; i < mode; ++i) {
    S_DEV_KEYPAIRINFO& r = records[i];
    const u8 command[] = {0xE0, 0xB4, 0x01, static_cast<u8>(r.keyNumber), 0x02, 0x20, 0x00};
    if (Execute(command, sizeof command) != SW_OK) return GetLastError();
    if (r.publicKey != nullptr) {
      if (GetLength() > r.publicLength) return TOKRA_ERR_BUFFER_TOO_SMALL;
      std::memcpy(r.publicKey, GetData(), GetLength());
    }
    r.publicLength = GetLength();
  }
  return 0;
}

u32 CTokraSocketIns::Tokra_ImportPairKey(u8 keyNumber, u32 flags, const u8* blob, u32 length) {
  const bool withPrivate = (flags & KEY_FLAG_PRIVATE) != 0;
  const u32 areas = withPrivate ? BLOB_AREAS_PRIVATE : BLOB_AREAS_PUBLIC;
  // The length test stands before memcmp so that a short blob is not read past its end. The 36
  // bytes are the magic and eight length words (4 + 8 x 4), which must fit the first area.
  if (blob == nullptr || length < areas * 36 || std::memcmp(blob, withPrivate ? "ME 9" : "ME 3", 4) != 0)
    Fail(TOKRA_ERR_INVALID_DATA);
  // Blobs of the exported sizes give 256 either way: 2304 / 9 and 768 / 3.
  const u32 area = length / areas;
  // Every component length the caller's blob states must lie inside its own area.
  u32 lengths[8];
  // A public blob fills only the first two entries; the others stay unset and are read only under
  // withPrivate.
  for (u32 i = 0; i < areas - 1; ++i) {
    lengths[i] = ReadLe32(blob + 4 + 4 * i);
    if (lengths[i] > area) Fail(TOKRA_ERR_INVALID_DATA);
  }
  auto component = [&](u32 i) { return blob + area * (i + 1); };
  SecretBytes command;
  // Bytes 5 and 6 are placeholders for the length, which is known only once all records are
  // appended.
  const u8 head[] = {0xE0, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, keyNumber,
                     static_cast<u8>(lengths[0] <= 128 ? 16 : 32)};
  command.Append(head, sizeof head);
  if ((flags & KEY_FLAG_PUBLIC) != 0) {
    AppendComponent(command, 1, component(0), lengths[0]);
    AppendComponent(command, 2, component(1), lengths[1]);
  }
  if (withPrivate) {
    AppendComponent(command, 4, component(3), lengths[3]);
    AppendComponent(command, 5, component(4), lengths[4]);
    AppendComponent(command, 7, component(5), lengths[5]);
    AppendComponent(command, 8, component(6), lengths[6]);
    AppendComponent(command, 6, component(7), lengths[7]);
  }
  // This bound also keeps the count below within its two bytes.
  if (command.size() > IMPORT_COMMAND_ROOM) Fail(TOKRA_ERR_INVALID_DATA);
  // The count leaves out the first seven bytes. A 256-byte modulus and a 3-byte exponent give 2 +
  // 259 + 7 = 268, stored as 0x01 0x0C.
  const u32 lc = static_cast<u32>(command.size()) - 7;
  command[5] = static_cast<u8>(lc >> 8);
  command[6] = static_cast<u8>(lc);
  if (Execute(command.data(), static_cast<u32>(command.size())) != SW_OK) Fail(TOKRA_ERR_INVALID_PARAM);
  return 0;
}

u32 CTokraSocketIns::Tokra_ExportPairKey(u8 keyNumber, u32 flags, u8* output, u32* length) {
  if (length == nullptr) Fail(TOKRA_ERR_INVALID_PARAM);
  // The size query is answered before the private flag is refused, so a query with that flag gets
  // 2304.
  if (output == nullptr) {
    *length = (flags & KEY_FLAG_PRIVATE) != 0 ? KEY_BLOB_PRIVATE_SIZE : KEY_BLOB_PUBLIC_SIZE;
    return 0;
  }
  // Private parts never leave the token; the request is refused before anything is sent.
  if ((flags & KEY_FLAG_PRIVATE) != 0) Fail(TOKRA_ERR_INVALID_PARAM);
  const u32 room = *length;
  if (room < KEY_BLOB_PUBLIC_SIZE) {
    *length = KEY_BLOB_PUBLIC_SIZE;
    Fail(TOKRA_ERR_BUFFER_TOO_SMALL);
  }
  // Without the public flag just the two length words are zeroed, and nothing is sent to the
  // token.
  if ((flags & KEY_FLAG_PUBLIC) == 0) {
    std::memset(output + 4, 0, 8);
    *length = KEY_BLOB_PUBLIC_SIZE;
    return 0;
  }
  // The plain blob is the default, and the modulus-only flag overrides the token form.
  if ((flags & KEY_FLAG_TOKEN_FORM) == 0 || (flags & KEY_FLAG_MODULUS_ONLY) != 0) {
    std::memcpy(output, "ME 3", 4);
    const bool modulusOnly = (flags & KEY_FLAG_MODULUS_ONLY) != 0;
    const std::vector<u8> modulus = ReadPublicPart(1, keyNumber, modulusOnly ? MODULUS_ONLY_SIZE : 0);
    // ReadPublicPart returns at most 256 bytes, so the modulus stays within offsets 256 to 511 and
    // the exponent within 512 to 767, inside the room checked above.
    std::memcpy(output + 256, modulus.data(), modulus.size());
    if (modulusOnly) {
      PutLe32(output + 4, MODULUS_ONLY_SIZE);
    } else {
      PutLe32(output + 4, static_cast<u32>(modulus.size()));
      const std::vector<u8> exponent = ReadPublicPart(2, keyNumber);
      std::memcpy(output + 512, exponent.data(), exponent.size());
      PutLe32(output + 8, static_cast<u32>(exponent.size()));
    }
    *length = KEY_BLOB_PUBLIC_SIZE;
    return 0;
  }
  // The token's own form: the caller's data at offset 12 (its length at 8) goes through the key.
  const u32 dataLength = ReadLe32(output + 8);
  // The limit of 253 leaves space for the two bytes counted with the data: 253 + 2 = 255, the most
  // one length byte can hold.
  if (dataLength > 253 || 12 + dataLength > room) Fail(TOKRA_ERR_INVALID_PARAM);
  const u8 select[] = {0xE0, 0x22, 0x41, 0xE8, 0x03, output[4], 0x00, 0x00};
  ExecuteExpectOk(select, sizeof select);
  std::vector<u8> command = {0xE0, 0x2A, 0xC6, 0xC0, static_cast<u8>(dataLength + 2), 0x00, keyNumber};
  // The data must be copied out of output here, because the answer is later written over the same
  // place.
  command.insert(command.end(), output + 12, output + 12 + dataLength);
  ExecuteExpectOk(command.data(), static_cast<u32>(command.size()));
  // Nothing in output has changed yet, so the caller's data survives when the room is too small.
  if (12 + GetLength() > room) {
    *length = 12 + GetLength();
    Fail(TOKRA_ERR_BUFFER_TOO_SMALL);
  }
  std::memcpy(output, "ME*3", 4);
  std::memcpy(output + 12, GetData(), GetLength());
  PutLe32(output + 8, GetLength());
  *length = 12 + GetLength();
  return 0;
}

u32 CTokraSocketIns::Tokra_RsaEncrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength) {
  if (IsSizeQuery(RSA_ENCRYPT_MAX, data, length, output, outputLength)) return 0;
  // The command that carries the data has no key number; it depends on the key chosen here, so the
  // two must stay together and in this order.
  const u8 select[] = {0xE0, 0x22, 0x81, 0xB8, 0x03, keyNumber, 0x00, 0x00};
  ExecuteExpectOk(select, sizeof select);
  // The length byte also counts the zero byte before the data; with at most 245 bytes it reaches
  // 246.
  std::vector<u8> command = {0xE0, 0x2A, 0x86, 0x80, static_cast<u8>(length + 1), 0x00};
  command.insert(command.end(), data, data + length);
  ExecuteExpectOk(command.data(), static_cast<u32>(command.size()), ExchangeTrace::HeaderOnly);
  CopyOut(GetData(), GetLength(), output, outputLength);
  return 0;
}

u32 CTokraSocketIns::Tokra_RsaDecrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength) {
  if (IsSizeQuery(RSA_BLOCK_MAX, data, length, output, outputLength)) return 0;
  // The key is chosen first, as for encryption, but the last byte also depends on the data: 0x80
  // above 128 bytes, else 0.
  const u8 select[] = {0xE0, 0x22, 0x41, 0xB8, 0x03, keyNumber, 0x00, static_cast<u8>(length > 128 ? 0x80 : 0)};
  ExecuteExpectOk(select, sizeof select);
  // Lc is one byte up to 128 bytes and the extended form (00 Lh Ll) above.
  SecretBytes command;
  const u8 head[] = {0xE0, 0x2A, 0x80, 0x86};
  command.Append(head, sizeof head);
  const u8 shortLc[] = {static_cast<u8>(length)};
  // For 256 bytes this is 00 01 00. The short form would cut 256 to 0, so it is used only up to
  // 128.
  const u8 longLc[] = {0x00, static_cast<u8>(length >> 8), static_cast<u8>(length)};
  if (length <= 128) {
    command.Append(shortLc, 1);
  } else {
    command.Append(longLc, 3);
  }
  command.Append(data, length);
  ExecuteExpectOk(command.data(), static_cast<u32>(command.size()), ExchangeTrace::HeaderOnly);
  CopyOut(GetData(), GetLength(), output, outputLength);
  return 0;
}

}  // namespace Tokra
