// Signing members of the command object. A signature is logged only once the token has produced it; every
// answer is checked for the room of the caller's output before it is copied.
#include "karnelo/TokraSign.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "karnelo/Alg/AlgRSA.h"
#include "karnelo/Bin/KRNExcept.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/TALVLogFile.h"
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/OsslDigest.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 SW_OK = 0x9000;
constexpr u32 SW_WAIT_BUTTON = 0x9001;
// Verify treats this answer as "here is the opened block": the token has not judged the signature
// itself, and the host must take the message out and compare or return it.
constexpr u32 SW_RECOVERED = 0x9302;
constexpr u32 DOUBLE_SIGN_READS = 5;
constexpr u32 CHUNK_DEFAULT = 128;
// A mask, not a single value: any bit from 16 to 23 set in the flags puts Verify into its recover
// mode.
constexpr u32 RECOVER_MODE = 0xFF0000;
constexpr u32 DEV_ALG_ANSWER_ROOM = 1040;
constexpr u32 PARAM_SETTING_2 = 22, PARAM_23 = 23, PARAM_24 = 24;

// One hash in its different numberings: flag is the caller's bit, code goes into signing commands,
// id is what DigestById takes, and length is the digest size in bytes. The prefix is the DER
// DigestInfo header that stands before the digest in a PKCS#1 signature, so its last byte equals
// length (0x14 is 20 for SHA-1). SM3 has no prefix here.
struct HashKind {
  u32 flag, code, length, id;
  std::vector<u8> prefix;
};

// Row order matters, because FirstHash stops at the first match: a caller that sets both the SHA-1
// and the SM3 flag gets SHA-1.
const HashKind kHashes[] = {
    {HASH_SHA1, 0, 20, 2, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {HASH_MD5, 1, 16, 1, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05,
                          0x00, 0x04, 0x10}},
    {HASH_SHA256, 2, 32, 4, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                             0x01, 0x05, 0x00, 0x04, 0x20}},
    {HASH_SHA384, 3, 48, 8, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                             0x02, 0x05, 0x00, 0x04, 0x30}},
    {HASH_SHA512, 4, 64, 16, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                              0x03, 0x05, 0x00, 0x04, 0x40}},
    {HASH_SM3, 6, 32, 32, {}},
};

// Null means that no known hash flag is set; each caller has its own fallback for that.
const HashKind* FirstHash(u32 flags) {
  for (const HashKind& h : kHashes)
    if ((flags & h.flag) != 0) return &h;
  return nullptr;
}

// The algorithm byte of a signing command: the code with 0x20 unless the caller signs a raw hash; SM3 is 6.
u8 AlgorithmByte(u32 flags) {
  const HashKind* h = FirstHash(flags);
  if (h != nullptr && h->flag == HASH_SM3) return 6;
  // Without a hash flag the code is 0, the same as for SHA-1. For SHA-256 (code 2) the result is
  // 0x22, or 0x02 with SIGN_RAW_HASH.
  const u8 code = h != nullptr ? static_cast<u8>(h->code) : 0;
  return (flags & SIGN_RAW_HASH) != 0 ? code : static_cast<u8>(code | 0x20);
}

// Gate for the RSA signing members. Tokra_RsaSign asks after its first command has succeeded,
// Tokra_RsaSign_talv before it sends any signing command.
bool InSigningList(const S_DEV_CONFIG& config) {
  for (const char* model : {"4725", "4861", "4518", "4932"})
    if (config.ModelIs(model)) return true;
  return false;
}

// The token serial of the configuration, optionally without trailing spaces.
std::string Serial(const S_DEV_CONFIG& config, bool cutSpaces) {
  std::string serial(reinterpret_cast<const char*>(config.bytes + devcfg::TOKEN_SERIAL), 16);
  // The 16-byte field need not hold a terminator, so the text is cut at the first zero byte if
  // there is one and otherwise kept at 16 characters.
  serial.resize(strnlen(serial.c_str(), 16));
  // For a serial of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // whole text is erased as wanted.
  if (cutSpaces) serial.erase(serial.find_last_not_of(' ') + 1);
  return serial;
}

// Copies an answer into a caller's output with room *length; 0, or 0xE0110055 with the needed length.
u32 CopyAnswer(const CTokraSocketIns& socket, u8* output, u32* length) {
  // The length is room on entry and size on return. When the answer does not fit, the output stays
  // untouched and the caller can repeat with the length reported here.
  if (socket.GetLength() > *length) {
    *length = socket.GetLength();
    return TOKRA_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(output, socket.GetData(), socket.GetLength());
  *length = socket.GetLength();
  return 0;
}

// For the members that report failure by exception; the needed length is already in *length when
// the exception leaves.
void CopyAnswerOrRaise(const CTokraSocketIns& socket, u8* output, u32* length) {
  if (u32 result = CopyAnswer(socket, output, length); result != 0) LGN::ThrowLgnException(result);
}

u32 DeviceParamValue(CTokraSocketIns& socket, S_DEV_CONFIG* config, u32 id) {
  // Starts at 0, so a parameter that is not written reads as 0.
  u8 value = 0;
  socket.Tokra_DeviceParam(config, id, &value);
  return value;
}

// Fills the PIN-pad data block; a failing read of device parameter 23 raises CKRNException.
void FillPinpadData(CTokraSocketIns& socket, S_DEV_CONFIG* config, S_TALV_PINPADDATA& block) {
  // The zeroing also supplies the value of parameter 24 when its read below fails, since that
  // failure is swallowed. Parameter 23 is mandatory by contrast, and its failure ends the signing
  // call.
  std::memset(&block, 0, sizeof block);
  block.magic = PINPAD_DATA_MAGIC;
  try {
    block.parameter24 = DeviceParamValue(socket, config, PARAM_24);
  } catch (const LGN::CLgnException&) {
  }
  try {
    block.parameter23 = DeviceParamValue(socket, config, PARAM_23);
  } catch (const LGN::CLgnException& e) {
    throw CKRNException(e.GetCode(), "Tokra_GetPinPadData Error!", "TokraSocket", "Tokra_RsaSign_talv", __LINE__);
  }
  block.prompt = PINPAD_PROMPT;
  // The block holds the caller's pointer, so the configuration must outlive every use of the
  // block.
  block.config = config;
}

// [header][Lc: one byte, or 00 HH LL for more than 255 bytes][data].
std::vector<u8> Command(std::initializer_list<u8> header, const u8* data, u32 length, bool forceExtended = false) {
  std::vector<u8> command(header);
  // With 255 bytes the length is the single byte FF; with 300 it is 00 01 2C. A forced extended
  // length writes 5 as 00 00 05. Only 16 bits of length are written, so a caller has to keep the
  // data within 0xFFFF bytes.
  if (length <= 0xFF && !forceExtended) {
    command.push_back(static_cast<u8>(length));
  } else {
    command.insert(command.end(), {0x00, static_cast<u8>(length >> 8), static_cast<u8>(length)});
  }
  command.insert(command.end(), data, data + length);
  return command;
}

}  // namespace

u32 X_GetHashHeader(u32 flags, std::vector<u8>& prefix) {
  const HashKind* h = FirstHash(flags);
  // With no known hash flag the prefix is left as the caller passed it and the flags themselves
  // come back in place of an id.
  if (h == nullptr) return flags;
  prefix = h->prefix;
  return h->id;
}

u32 X_GetHashID(u32 flags, u32* digestLength) {
  const HashKind* h = FirstHash(flags);
  // The 0 returned here is also SHA-1's code, and digestLength is not written. Callers that need
  // to tell the cases apart preset the length to 0.
  if (h == nullptr) return 0;
  if (digestLength != nullptr) *digestLength = h->length;
  return h->code;
}

// Takes the id column of the hash table (1, 2, 4, 8, 16, 32), not the code column. On false the
// content of digest is not meaningful.
bool DigestById(u32 id, const u8* data, u32 length, std::vector<u8>& digest) {
  constexpr u32 DIGEST_ID_SM3 = 32;
  digest.assign(EVP_MAX_MD_SIZE, 0);
  u32 size = 0;
  if (id == DIGEST_ID_SM3) {
    // ALG_Digest knows no SM3 flag and would hand back MD5; the hash-id interface has SM3 (id 8).
    void* handle = nullptr;
    if (Ossl_DigestInit(&handle, 8) != 1 || Ossl_DigestUpdate(handle, data, length) != 1) {
      Ossl_DigestFinal(handle, nullptr, nullptr);
      return false;
    }
    Ossl_DigestFinal(handle, digest.data(), &size);
  } else if (id == 1 || id == 2 || id == 4 || id == 8 || id == 16) {
    const int written = ALG_Digest(data, length, digest.data(), id);
    if (written <= 0) return false;
    size = static_cast<u32>(written);
  } else {
    return false;
  }
  // The buffer was sized for the largest digest; it is cut to the bytes really written, because
  // callers rely on digest.size().
  digest.resize(size);
  return size > 0;
}

// Signs in two exchanges: the first hands over key number, algorithm and hash, the second fetches
// the signature. A null output is a size query that never reaches the token.
u32 CTokraSocketIns::Tokra_RsaSign(S_DEV_CONFIG* config, u8 keyNumber, u32 flags, const u8* hash, u32 length,
                                   u8* output, u32* outputLength) {
  // Three bytes go in front of the hash, so at most 252 hash bytes keep the data within 255 and
  // the length field at one byte.
  if (outputLength == nullptr || (hash == nullptr && length > 0) || length > 0xFF - 3)
    return TOKRA_ERR_INVALID_PARAM;
  if (output == nullptr) {
    *outputLength = SIGNATURE_ROOM;
    return 0;
  }
  std::vector<u8> data = {keyNumber, AlgorithmByte(flags), 0x00};
  data.insert(data.end(), hash, hash + length);
  // The first test guarantees that FirstHash finds a row, so its result can be dereferenced. The
  // second makes sure no earlier row took precedence over SM3. Both commands below depend on this
  // choice and must agree.
  const bool sm3 = (flags & HASH_SM3) != 0 && FirstHash(flags)->flag == HASH_SM3;
  const std::vector<u8> command =
      Command({0xE0, 0x22, 0x41, static_cast<u8>(sm3 ? 0xE6 : 0xB6)}, data.data(), static_cast<u32>(data.size()));
  if (Execute(command.data(), static_cast<u32>(command.size())) != SW_OK) return GetLastError();
  // Only the listed models hand out a signature this way; nothing is signed, and nothing logged, otherwise.
  if (!InSigningList(*config)) return TOKRA_ERR_GENERAL;
  const u8 read[] = {0xE0, 0x2A, static_cast<u8>(sm3 ? 0xEE : 0x9E), 0x9A, 0x00};
  if (Execute(read, sizeof read, ExchangeTrace::Full) != SW_OK) return GetLastError();
  // Copying comes before logging, so an output that is too small returns without a log entry.
  if (u32 result = CopyAnswer(*this, output, outputLength); result != 0) return result;
  OS::CTokraLog::WriteLog(OS::CTokraLog::EVENT_SIGN, Serial(*config, true).c_str());
  return 0;
}

// Builds key number, algorithm, 00, lengthB in four bytes high first, lengthC in one byte, then
// the blocks B, C and D. SHA-256 with lengthB 32, lengthC 0 and lengthD 100 gives 8 + 32 + 100 =
// 140 data bytes, length field 00 00 8C, and 147 bytes in all. The request is not checked here;
// Tokra_RsaSign_talv does that first.
u32 CTokraSocketIns::X_GetSignData(const S_DEV_SIGN_HASH& request, std::vector<u8>& command) {
  u32 digestLength = 0;
  const u32 code = X_GetHashID(request.flags, &digestLength);
  const u8 algorithm = (request.flags & HASH_SM3) != 0 && code == 6 ? 6 : static_cast<u8>(code | 0x20);
  const u32 lengthB = request.lengthB;
  std::vector<u8> data = {request.keyNumber,        algorithm,
                          0x00,                     static_cast<u8>(lengthB >> 24),
                          static_cast<u8>(lengthB >> 16), static_cast<u8>(lengthB >> 8),
                          static_cast<u8>(lengthB), static_cast<u8>(request.lengthC)};
  // Only a digest's length of block B is sent, while the length field above carries lengthB as
  // given. Without a hash flag digestLength stays 0 and nothing of the block is sent.
  data.insert(data.end(), request.blockB, request.blockB + digestLength);
  data.insert(data.end(), request.blockC, request.blockC + request.lengthC);
  data.insert(data.end(), request.blockD, request.blockD + request.lengthD);
  command = Command({0xE0, 0x22, 0x41, 0xE6}, data.data(), static_cast<u32>(data.size()), true);
  return static_cast<u32>(command.size());
}

// The order is fixed: read the public key, send the data to sign, wait for the button, then fetch
// the signature. The request serves for input and output, and a null output only asks for the room
// needed.
u32 CTokraSocketIns::Tokra_RsaSign_talv(S_DEV_CONFIG* config, S_DEV_SIGN_HASH* request) {
  if (request == nullptr) return TOKRA_ERR_INVALID_PARAM;
  if (request->output == nullptr) {
    request->outputLength = SIGNATURE_ROOM;
    return 0;
  }
  u32 digestLength = 0;
  X_GetHashID(request->flags, &digestLength);
  // Every block must be present for the lengths it claims; the digest must hold a whole digest.
  if ((request->lengthB > 0 && request->blockB == nullptr) || request->lengthB < digestLength ||
      (request->lengthC > 0 && request->blockC == nullptr) || request->lengthC > 0xFF ||
      (request->lengthD > 0 && request->blockD == nullptr) || request->lengthD > 0xFFFF - 64)
    return TOKRA_ERR_INVALID_PARAM;
  S_TALV_PINPADDATA block;
  FillPinpadData(*this, config, block);
  if (!InSigningList(*config)) return TOKRA_ERR_NOT_SUPPORTED;
  const u8 readKey[] = {0xE0, 0xB4, 0x01, request->keyNumber, 0x02, 0x20, 0x00};
  if (Execute(readKey, sizeof readKey, ExchangeTrace::Full) != SW_OK) return GetLastError();
  // Copied out because the following commands replace the answer that GetData points to, while the
  // modulus is needed again after the button wait.
  const std::vector<u8> modulus(GetData(), GetData() + GetLength());
  std::vector<u8> command;
  X_GetSignData(*request, command);
  // Only the wait-for-button answer leads on; a plain 0x9000 is not accepted as a start of
  // signing.
  if (Execute(command.data(), static_cast<u32>(command.size())) != SW_WAIT_BUTTON) return GetLastError();
  if (u32 result = X_ButtonSign_TALV(GetSlotID(), GetSocketID(), &block, sizeof block); result != 0) return result;
  u32 result = 0;
  // Model 4725 delivers its signature in one read without a comparison on the host. The other
  // listed models go through the read-and-compare loop.
  if (config->ModelIs("4725")) {
    const u8 read[] = {0xE0, 0x2A, 0xEE, 0x9A, 0x00};
    if (Execute(read, sizeof read, ExchangeTrace::Full) != SW_OK) return GetLastError();
    u32 length = request->outputLength;
    result = CopyAnswer(*this, request->output, &length);
    // Written back even on failure, so a caller whose buffer was too small learns the needed
    // length.
    request->outputLength = length;
  } else {
    result = Tokra_VerifyDoubleSign(request, modulus);
  }
  if (result == 0) OS::CTokraLog::WriteLog(OS::CTokraLog::EVENT_SIGN, Serial(*config, false).c_str());
  return result;
}

// Rebuilds what the signature must contain: DigestInfo prefix, block B, then the host's own digest
// of block D. With SHA-256 and lengthB 32 that is 19 + 32 + 32 = 83 bytes. The outputLength of the
// request changes only on success.
u32 CTokraSocketIns::Tokra_VerifyDoubleSign(S_DEV_SIGN_HASH* request, const std::vector<u8>& modulus) {
  std::vector<u8> prefix;
  const u32 id = X_GetHashHeader(request->flags, prefix);
  std::vector<u8> digest;
  // The digest must be at least lengthB long, or the slice taken from it below would run past its
  // end.
  if (!DigestById(id, request->blockD, request->lengthD, digest) || digest.size() < request->lengthB)
    return TOKRA_ERR_GENERAL;
  std::vector<u8> expected = prefix;
  expected.insert(expected.end(), request->blockB, request->blockB + request->lengthB);
  expected.insert(expected.end(), digest.begin(), digest.begin() + request->lengthB);
  u32 length = request->outputLength;
  const u32 result = ReadMatchingSignature(0xEE, modulus, expected, request->output, &length, "Tokra_VerifyDoubleSign");
  if (result == 0) request->outputLength = length;
  return result;
}

// Expects a signature to be ready on the token already, since it sends nothing but read commands.
// Each answer is opened with the public key and must equal the expected bytes exactly. A failing
// read raises CKRNException, whereas running out of attempts is returned as an error code.
u32 CTokraSocketIns::ReadMatchingSignature(u8 readP1, const std::vector<u8>& modulus, const std::vector<u8>& expected,
                                           u8* output, u32* outputLength, const char* function) {
  // The exponent is fixed at 65537 (01 00 01); only the modulus varies.
  const CAlgRSAPub key(modulus, {0x01, 0x00, 0x01});
  for (u32 attempt = 0; attempt < DOUBLE_SIGN_READS; ++attempt) {
    const u8 read[] = {0xE0, 0x2A, readP1, 0x9A, 0x00};
    if (Execute(read, sizeof read, ExchangeTrace::Full) != SW_OK)
      throw CKRNException(GetLastError(), (std::string(function) + " Failed!").c_str(), "TokraSocket", function,
                          __LINE__);
    std::vector<u8> opened;
    // A match ends the loop even if the copy then fails for lack of room, so that error is
    // returned and not retried.
    if (key.Recover(GetData(), GetLength(), opened) && opened == expected) return CopyAnswer(*this, output, outputLength);
  }
  // After the last mismatch file 0xA312, the store header, is selected. Its answer does not
  // matter, as the call fails either way.
  const u8 selectHeader[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12};
  Execute(selectHeader, sizeof selectHeader, ExchangeTrace::Full);
  return TOKRA_ERR_GENERAL;
}

u32 CTokraSocketIns::X_VerifyStdSign(u32 flags, const u8* modulus, u32 modulusLength, const u8* data, u32 length,
                                     u8* output, u32* outputLength) {
  // Unlike in the signing members, a null output is an error here and not a size query.
  if (modulus == nullptr || modulusLength == 0 || modulusLength > RSA_BLOCK_MAX || (data == nullptr && length > 0) ||
      length > RSA_BLOCK_MAX || output == nullptr || outputLength == nullptr)
    return TOKRA_ERR_INVALID_PARAM;
  // The DigestInfo of the hash flags before the data, unless the data is given whole.
  std::vector<u8> expected;
  // For SHA-1 the 15-byte prefix and a 20-byte digest make 35 expected bytes. With no known hash
  // flag nothing is put in front and the data is compared alone.
  if ((flags & SIGN_RAW_HASH) == 0) X_GetHashHeader(flags, expected);
  expected.insert(expected.end(), data, data + length);
  return ReadMatchingSignature(0x9E, std::vector<u8>(modulus, modulus + modulusLength), expected, output,
                               outputLength, "X_VerifyStdSign");
}

// Returns the command's size, or 0 with an empty command when the request is refused.
u32 CTokraSocketIns::X_GetDoubleSignData(const S_DEV_SIGN_HASH& request, std::vector<u8>& command) {
  command.clear();
  if ((request.lengthB > 0 && request.blockB == nullptr) || (request.lengthD > 0 && request.blockD == nullptr) ||
      u64{3} + request.lengthB + request.lengthD > 0xFFFF)  // in 64 bits: no length can wrap the sum
    return 0;
  // Differs from X_GetSignData: the code goes in without the 0x20 bit, there are no length fields
  // for the blocks, and block B is sent in full. The 3 in the size check above stands for these
  // leading bytes.
  const u8 code = static_cast<u8>(X_GetHashID(request.flags, nullptr));
  std::vector<u8> data = {request.keyNumber, code, 0x00};
  data.insert(data.end(), request.blockB, request.blockB + request.lengthB);
  data.insert(data.end(), request.blockD, request.blockD + request.lengthD);
  // The length field is not forced here, so up to 255 data bytes use the one-byte form. Blocks of
  // 32 and 100 bytes give 135 data bytes and a command of 140.
  command = Command({0xE0, 0x22, 0x41, 0xE6}, data.data(), static_cast<u32>(data.size()));
  return static_cast<u32>(command.size());
}

u32 X_GetLabelNotice(char* buffer, size_t room) {
  // The notice is copied whole or not at all; it is the same prompt that FillPinpadData puts into
  // its block.
  if (buffer == nullptr || room < sizeof PINPAD_PROMPT) return TOKRA_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, PINPAD_PROMPT, sizeof PINPAD_PROMPT);
  return 0;
}

// Sends the data itself, in chunks if needed, and lets the token finish the signature. The chunk
// size is asked from the token before the key is selected.
u32 CTokraSocketIns::Tokra_ECCSign(S_DEV_CONFIG* config, u8 keyNumber, const u8* data, u32 length, u8* output,
                                   u32* outputLength) {
  if (outputLength == nullptr || (data == nullptr && length > 0) || length == 0) return TOKRA_ERR_INVALID_PARAM;
  if (output == nullptr) {
    *outputLength = SIGNATURE_ROOM;
    return 0;
  }
  S_TALV_PINPADDATA block;
  FillPinpadData(*this, config, block);
  try {
    // Setting this parameter is optional: an exception from it is dropped and signing goes on.
    u8 on = 1;
    Tokra_DeviceParam(config, PARAM_SETTING_2, &on);
  } catch (const LGN::CLgnException&) {
  }
  // A capacity of 0 or an answer too short for one is taken as the default, so the chunks always advance.
  u32 capacity = CHUNK_DEFAULT;
  const u8 query[] = {0xE0, 0xC2, 0x00, 0x00, 0x00};
  if (Execute(query, sizeof query, ExchangeTrace::Full) == SW_OK && GetLength() >= 2) {
    // High byte first: the bytes 04 00 mean chunks of 1,024 bytes. Two bytes cannot exceed 0xFFFF,
    // so a chunk fits the extended length field.
    const u32 answered = static_cast<u32>(GetData()[0] << 8 | GetData()[1]);
    if (answered != 0) capacity = answered;
  }
  const u8 select[] = {0xE0, 0x22, 0x41, 0xE6, 0x03, keyNumber, 0x06, 0x00};
  if (Execute(select, sizeof select, ExchangeTrace::Full) != SW_OK) return GetLastError();
  u32 sw = 0;
  if (length <= capacity) {
    // The last header byte marks the position: 03 for the only chunk, 01 for the first, 00 for a
    // middle one and 02 for the last.
    const std::vector<u8> only = Command({0xE0, 0xC2, 0x00, 0x03}, data, length, true);
    sw = Execute(only.data(), static_cast<u32>(only.size()), ExchangeTrace::Full);
  } else {
    u32 at = 0;
    // With capacity 128, 300 bytes go out as 128 (01), 128 (00) and 44 (02). Because the test is
    // "greater than", 256 bytes become 128 (01) and 128 (02), and the last chunk is never empty.
    for (u8 p2 = 0x01; length - at > capacity; p2 = 0x00) {
      const std::vector<u8> chunk = Command({0xE0, 0xC2, 0x00, p2}, data + at, capacity, true);
      if (Execute(chunk.data(), static_cast<u32>(chunk.size()), ExchangeTrace::Full) != SW_OK) return GetLastError();
      at += capacity;
    }
    const std::vector<u8> last = Command({0xE0, 0xC2, 0x00, 0x02}, data + at, length - at, true);
    sw = Execute(last.data(), static_cast<u32>(last.size()), ExchangeTrace::Full);
  }
  // The button is awaited only if the final chunk's answer asks for it; after 0x9000 the signature
  // is fetched at once.
  if (sw == SW_WAIT_BUTTON) {
    if (u32 result = X_ButtonSign_TALV(GetSlotID(), GetSocketID(), &block, sizeof block); result != 0) return result;
  } else if (sw != SW_OK) {
    return GetLastError();
  }
  const u8 read[] = {0xE0, 0x2A, 0xEE, 0x9A, 0x00};
  if (Execute(read, sizeof read, ExchangeTrace::Full) != SW_OK) return GetLastError();
  return CopyAnswer(*this, output, outputLength);
}

namespace {

// Common to RSA and ECC. Selects the key, sends the hash, then the signature. On 0x9000 the
// token's verdict stands; on 0x9302 the host evaluates the returned block. In recover mode data is
// an output with room *dataLength, otherwise it is the expected message.
u32 Verify(CTokraSocketIns& socket, u8 keyNumber, u32 flags, const u8* signature, u32 signatureLength, u8* data,
           u32* dataLength) {
  if (dataLength == nullptr || signature == nullptr || signatureLength > 0xFFFF)
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  if (data == nullptr) {
    *dataLength = SIGNATURE_ROOM;
    return 0;
  }
  const bool recover = (flags & RECOVER_MODE) != 0;
  if (!recover && *dataLength > 0xFF) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  const u8 select[] = {0xE0, 0x22, 0x81, 0xB6, 0x03, keyNumber, 0x00, 0x00};
  socket.ExecuteExpectOk(select, sizeof select);
  // In recover mode the caller has no hash to give, so the hash command is filled with zeros.
  const u8 zeros[35] = {};
  const std::vector<u8> hash =
      recover ? Command({0xE0, 0x2A, 0x90, 0x20}, zeros, sizeof zeros) : Command({0xE0, 0x2A, 0x90, 0x20}, data, *dataLength);
  socket.ExecuteExpectOk(hash.data(), static_cast<u32>(hash.size()));
  const std::vector<u8> check = Command({0xE0, 0x2A, 0x00, 0xA8}, signature, signatureLength);
  const u32 sw = socket.Execute(check.data(), static_cast<u32>(check.size()), ExchangeTrace::Full);
  if (sw == SW_OK) return 0;
  if (sw != SW_RECOVERED) LGN::ThrowLgnException(socket.GetLastError());
  // A PKCS#1 type 1 block: the message follows the first zero byte from offset 2 on, inside the answer.
  const u8* block = socket.GetData();
  const u32 blockLength = socket.GetLength();
  // The search skips two bytes because such a block itself begins with 00 01. For 00 01 FF FF 00
  // and three message bytes, zero stops at 4, the message starts at 5 and its length is 8 - 4 - 1
  // = 3.
  u32 zero = 2;
  while (zero < blockLength && block[zero] != 0) ++zero;
  // Also catches answers of fewer than three bytes, and so keeps the subtraction below from
  // wrapping.
  if (zero >= blockLength) LGN::ThrowLgnException(TOKRA_ERR_SIGNATURE_INVALID);
  const u8* message = block + zero + 1;
  const u32 messageLength = blockLength - zero - 1;
  if (recover) {
    if (messageLength > *dataLength) {
      *dataLength = messageLength;
      LGN::ThrowLgnException(TOKRA_ERR_BUFFER_TOO_SMALL);
    }
    std::memcpy(data, message, messageLength);
    *dataLength = messageLength;
    return 0;
  }
  // Length and content must both match; a mere common beginning is not enough.
  if (messageLength == *dataLength && std::memcmp(message, data, messageLength) == 0) return 0;
  LGN::ThrowLgnException(socket.GetLastError());
}

}  // namespace

u32 CTokraSocketIns::Tokra_RsaVerify(u8 keyNumber, u32 flags, const u8* signature, u32 signatureLength, u8* data,
                                     u32* dataLength) {
  // RSA signatures have this tighter bound; Tokra_EccVerify relies on the 0xFFFF limit inside
  // Verify.
  if (signatureLength > SIGNATURE_ROOM) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return Verify(*this, keyNumber, flags, signature, signatureLength, data, dataLength);
}

u32 CTokraSocketIns::Tokra_EccVerify(u8 keyNumber, u32 flags, const u8* signature, u32 signatureLength, u8* data,
                                     u32* dataLength) {
  return Verify(*this, keyNumber, flags, signature, signatureLength, data, dataLength);
}

u32 CTokraSocketIns::Tokra_EccDecrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength) {
  if (outputLength == nullptr || (data == nullptr && length > 0) || length > 0xFFFF)
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  if (output == nullptr) {
    *outputLength = SIGNATURE_ROOM;
    return 0;
  }
  const u8 select[] = {0xE0, 0x22, 0x41, 0xB8, 0x03, keyNumber, 0x00, 0x00};
  ExecuteExpectOk(select, sizeof select);
  const std::vector<u8> command = Command({0xE0, 0x2A, 0x80, 0x86}, data, length, true);
  // The answer is the decrypted text, hence the HeaderOnly trace and not Full as in the signing
  // exchanges.
  ExecuteExpectOk(command.data(), static_cast<u32>(command.size()), ExchangeTrace::HeaderOnly);
  CopyAnswerOrRaise(*this, output, outputLength);
  return 0;
}

u32 CTokraSocketIns::Tokra_EccEncrypt(u8 keyNumber, const u8* data, u32 length, u8* output, u32* outputLength) {
  // No size query here: a null output is refused. One byte less than 0xFFFF is allowed because a
  // zero byte is put before the data.
  if (outputLength == nullptr || output == nullptr || (data == nullptr && length > 0) || length > 0xFFFF - 1)
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  const u8 readKey[] = {0xE0, 0xB4, 0x01, keyNumber, 0x02, 0x20, 0x00};
  ExecuteExpectOk(readKey, sizeof readKey);
  const u8 select[] = {0xE0, 0x22, 0x81, 0xB8, 0x03, keyNumber, 0x00, 0x00};
  ExecuteExpectOk(select, sizeof select);
  // The leading zero counts towards the length: 16 bytes of data are sent as 17, with length field
  // 00 00 11.
  std::vector<u8> plain = {0x00};
  plain.insert(plain.end(), data, data + length);
  const std::vector<u8> command = Command({0xE0, 0x2A, 0x86, 0x80}, plain.data(), static_cast<u32>(plain.size()), true);
  ExecuteExpectOk(command.data(), static_cast<u32>(command.size()), ExchangeTrace::HeaderOnly);
  CopyAnswerOrRaise(*this, output, outputLength);
  return 0;
}

u32 CTokraSocketIns::Tokra_DevAlgCalc(u32 mode, u32 flags, const u8* key, const u8* input, u32 length, u8* output,
                                      u32* outputLength) {
  // The same flag bit decides the key size here and p2 below; the caller's key must really hold 32
  // bytes when it is set, else 16.
  const u32 keyLength = (flags & 0x20000) != 0 ? 32 : 16;
  if (key == nullptr || outputLength == nullptr || output == nullptr || (input == nullptr && length > 0) ||
      length > 0xFFFF - keyLength)  // not as a sum, which wraps near 4 GiB
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  // Bit 0 of the flags gives 0x80 and mode 2 adds 1, so both together give 0x81.
  const u8 p1 = static_cast<u8>((flags & 1) * 0x80 + (mode == 2 ? 1 : 0));
  const u8 p2 = (flags & 0x20000) != 0 ? 2 : 3;
  SecretBytes data(key, keyLength);
  data.Append(input, length);
  const u32 total = static_cast<u32>(data.size());
  // Above 254 bytes the extended length is forced, so 255 already uses it. The same limit picks
  // the answer path below, and the two tests must stay equal. With a 16-byte key, 238 input bytes
  // take the short form and 239 the long one.
  std::vector<u8> built = Command({0x00, 0x8A, p1, p2}, data.data(), total, total > 254);
  // Command returns an ordinary vector holding the key, so its content is moved into a SecretBytes
  // first and the vector wiped afterwards; from here on only the copy is used.
  SecretBytes wiped(built.data(), built.size());
  WipeBytes(built.data(), built.size());
  if (total > 254) {
    // The long form's answer is bounded by its own buffer of 1,040 bytes.
    std::vector<u8> answer(DEV_ALG_ANSWER_ROOM + 2);
    // Room on entry to Execute, actual answer length afterwards.
    u32 answerLength = static_cast<u32>(answer.size());
    const u32 sw = Execute(wiped.data(), static_cast<u32>(wiped.size()), answer.data(), &answerLength);
    if (sw != SW_OK) LGN::ThrowLgnException(GetLastError());
    if (answerLength > *outputLength) {
      *outputLength = answerLength;
      LGN::ThrowLgnException(TOKRA_ERR_BUFFER_TOO_SMALL);
    }
    std::memcpy(output, answer.data(), answerLength);
    *outputLength = answerLength;
    return 0;
  }
  ExecuteExpectOk(wiped.data(), static_cast<u32>(wiped.size()), ExchangeTrace::HeaderOnly);
  CopyAnswerOrRaise(*this, output, outputLength);
  return 0;
}

}  // namespace Tokra
