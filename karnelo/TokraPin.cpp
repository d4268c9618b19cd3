// PIN commands of the command object: verify, change, set and reload the user PIN and the SO key, and the
// token initialisation that sets the first user PIN. Nothing here traces command data.
#include <openssl/rand.h>

#include <cstring>

#include "karnelo/Alg/AlgRSA.h"
#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/MatrixCrypt.h"
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

// out must have room for length bytes. It is written only when the token answers 0x9000 with at
// least that many; a shorter answer gives TOKRA_ERR_INVALID_DATA.
u32 CTokraSocketIns::GetChallenge(u8 length, u8* out) {
  const u8 command[] = {0x00, 0x84, 0x00, 0x00, length};
  if (u32 sw = Execute(command, sizeof command); sw != 0x9000) return sw;
  if (GetLength() < length) return TOKRA_ERR_INVALID_DATA;
  std::memcpy(out, GetData(), length);
  return 0x9000;
}

// Puts header, length field and data in one wiping buffer. Up to 255 bytes the length takes one
// byte; above that it takes three, so 256 bytes of data get 00 01 00. The long form carries 16
// bits, so length must stay below 65536.
SecretBytes BuildApdu(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length) {
  SecretBytes command;
  const u8 head[] = {cla, ins, p1, p2};
  command.Append(head, sizeof head);
  if (length <= 0xFF) {
    const u8 lc = static_cast<u8>(length);
    command.Append(&lc, 1);
  } else {
    const u8 lc[] = {0x00, static_cast<u8>(length >> 8), static_cast<u8>(length)};
    command.Append(lc, sizeof lc);
  }
  command.Append(data, length);
  return command;
}

namespace {

constexpr u32 SW_OK = 0x9000;
constexpr u32 SW_WAIT_BUTTON = 0x9001;
constexpr u32 SW_CONFIRMED_OTHER = 0x900A;
constexpr u8 PIN_PROTECTION_KEY = 0x1B;
constexpr u8 CONFIRM_COUNT = 6;
constexpr u32 TEMPORARY_PIN_LENGTH = 8;
constexpr char kTemporaryAlphabet[] = "345679ADEFHJKLMNPQRSTWXY";

const u8 kStatusA[] = {0x10, 0xF6, 0x00, 0x10, 0x04};
const u8 kStatusB[] = {0x10, 0xF6, 0x00, 0x11, 0x04};

bool IsCardStatusOrConfirmation(u32 code) {
  return code == TOKRA_ERR_NO_READERS || code == TOKRA_CONFIRM_CANCELLED ||
         code == TOKRA_ERR_CONFIRMATION_FAILED || IsCardStatusCode(code);
}

// Decodes a hex setting and throws unless it has exactly the wanted size, so callers may use size
// bytes of the result without a check of their own.
std::vector<u8> SettingKey(const std::string& hex, u32 size) {
  std::vector<u8> key = SettingBytes(hex);
  if (key.size() != size) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return key;
}

}  // namespace

// Reads the modulus and then the exponent with two commands that differ in their third byte. Each
// answer is copied out before the next command is sent and is cut to 256 bytes. If the second read
// fails, modulus is already filled, so the outputs count only after 0x9000.
u32 CTokraSocketIns::ExportPubKeyInfo(u8 keyNumber, std::vector<u8>& modulus, std::vector<u8>& exponent) {
  const u8 readModulus[] = {0xE0, 0xB4, 0x01, keyNumber, 0x02, 0x20, 0x00};
  if (u32 sw = Execute(readModulus, sizeof readModulus, ExchangeTrace::Full); sw != SW_OK) return sw;
  modulus.assign(GetData(), GetData() + (GetLength() < 256 ? GetLength() : 256));
  const u8 readExponent[] = {0xE0, 0xB4, 0x02, keyNumber, 0x02, 0x20, 0x00};
  if (u32 sw = Execute(readExponent, sizeof readExponent, ExchangeTrace::Full); sw != SW_OK) return sw;
  exponent.assign(GetData(), GetData() + (GetLength() < 256 ? GetLength() : 256));
  return SW_OK;
}

// Enciphers data under a public key that is read from the token on each call. With addChallenge,
// eight challenge bytes follow the data, so a 6-byte PIN becomes 14 bytes of plaintext that change
// with the challenge. A failed exchange returns its status word, a failed encryption
// TOKRA_ERR_GENERAL.
u32 CTokraSocketIns::RSA_PubkeyEnc(u8 keyNumber, const u8* data, u32 length, bool addChallenge,
                                   std::vector<u8>& cipher) {
  std::vector<u8> modulus, exponent;
  if (u32 sw = ExportPubKeyInfo(keyNumber, modulus, exponent); sw != SW_OK) return sw;
  SecretBytes plain(data, length);
  if (addChallenge) {
    u8 challenge[8];
    if (u32 sw = GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
    plain.Append(challenge, sizeof challenge);
  }
  const CAlgRSAPub key(modulus, exponent);
  if (!key.Encrypt(plain.data(), static_cast<u32>(plain.size()), cipher)) return TOKRA_ERR_GENERAL;
  return SW_OK;
}

namespace {

// Proves a secret to the token: a fresh challenge enciphered under the padded secret, of which the command
// after the header carries the first 4 bytes. The status word of the command, or of the challenge.
u32 ProveSecret(CTokraSocketIns& socket, const u8 (&header)[4], const u8* secret, u32 length, u8 pad) {
  u8 challenge[8];
  if (u32 sw = socket.GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
  std::array<u8, PIN_BLOCK> padded = FullPinBuff(secret, length, pad);
  u8 cipher[8];
  Des3Ecb(true, padded.data(), challenge, 8, cipher);
  // The padded secret has done its work once the cipher exists, so it is wiped before the exchange
  // and does not outlive a failing command.
  WipeBytes(padded.data(), padded.size());
  const u8 command[] = {header[0], header[1], header[2], header[3], 0x04, cipher[0], cipher[1], cipher[2], cipher[3]};
  return socket.Execute(command, sizeof command);
}

}  // namespace

// The reference goes out as the last header byte. The SO login uses 0; device initialisation uses
// 1 when the token's feature bits ask for it.
u32 CTokraSocketIns::VerifyKey(u8 reference, const u8* key, u32 length) {
  return ProveSecret(*this, {0x00, 0x82, 0x00, reference}, key, length, PAD_SO_KEY);
}

u32 CTokraSocketIns::VerifyUserPin(const u8* pin, u32 length) {
  return ProveSecret(*this, {0x84, 0x20, 0x00, 0x00}, pin, length, PAD_USER_PIN);
}

// Sends the new PIN enciphered under the old one, followed by a proof that the caller knows the
// old one. The length byte 0x14 is 20: the 16-byte block of the new PIN plus 4 proof bytes, which
// makes 25 bytes with the header.
u32 CTokraSocketIns::ChangeUserPin(const u8* oldPin, u32 oldLength, const u8* newPin, u32 newLength) {
  u8 challenge[8];
  if (u32 sw = GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
  std::array<u8, PIN_BLOCK> oldPadded = FullPinBuff(oldPin, oldLength, PAD_USER_PIN);
  std::array<u8, PIN_BLOCK> newPadded = FullPinBuff(newPin, newLength, PAD_USER_PIN);
  SecretBytes command(5 + PIN_BLOCK + 4);
  const u8 head[] = {0x84, 0x24, 0x00, 0x00, 0x14};
  std::memcpy(command.data(), head, sizeof head);
  Des3Ecb(true, oldPadded.data(), newPadded.data(), PIN_BLOCK, command.data() + 5);
  u8 mac[8];
  // The proof is the challenge enciphered under the old PIN, as in ProveSecret, and again only its
  // first 4 bytes are sent.
  Des3Ecb(true, oldPadded.data(), challenge, 8, mac);
  std::memcpy(command.data() + 5 + PIN_BLOCK, mac, 4);
  WipeBytes(oldPadded.data(), oldPadded.size());
  WipeBytes(newPadded.data(), newPadded.size());
  return Execute(command.data(), static_cast<u32>(command.size()));
}

// Tries left (byte 2) of the status word the command reads; false when the read fails.
bool ReadTries(CTokraSocketIns& socket, const u8* statusCommand, u8& tries, u32& sw) {
  sw = socket.Execute(statusCommand, 5, ExchangeTrace::Full);
  if (sw != SW_OK) return false;
  // The count is the third byte, so a shorter answer is turned into an error before the index is
  // used.
  if (socket.GetLength() < 3) {
    sw = TOKRA_ERR_INVALID_DATA;
    return false;
  }
  tries = socket.GetData()[2];
  return true;
}

// After a confirmed RSA-form command: 0xE0E06983 when no try is left, 0xE0E063C0 + tries when fewer are left
// than before, else the status word of the read.
u32 TriesReport(CTokraSocketIns& socket, const u8* statusCommand, u8 before) {
  u8 after = 0;
  u32 sw = 0;
  if (!ReadTries(socket, statusCommand, after, sw)) return sw;
  // Zero is tested before the comparison; otherwise a drop from 1 to 0 would be reported as 0x63C0
  // instead of 0x6983.
  if (after == 0) return CardStatusCode(0x6983);
  // With 5 tries before and 4 after, the code is built from 0x63C4. A count that stayed the same
  // or rose falls through and returns the 0x9000 of the read.
  if (after < before) return CardStatusCode(0x63C0 + after);
  return sw;
}


namespace {

// The RSA form shared by verify, change and set: wrap, send, wait for the button, report the tries.
u32 WrappedPinCommand(CTokraSocketIns& socket, S_DEV_CONFIG* config, u8 ins, const SecretBytes& data,
                      const u8* statusCommand, u32 operation, bool setForm) {
  // The count is taken before the command so that TriesReport can recognise a refused secret by
  // the drop.
  u8 before = 0;
  u32 sw = 0;
  if (!ReadTries(socket, statusCommand, before, sw)) return sw;
  std::vector<u8> cipher;
  // The challenge is added here, so the same PIN is not sent as the same plaintext when the
  // challenge differs.
  sw = socket.RSA_PubkeyEnc(PIN_PROTECTION_KEY, data.data(), static_cast<u32>(data.size()), true, cipher);
  if (sw != SW_OK) return sw;
  SecretBytes command = BuildApdu(0x84, ins, 0x00, 0x00, cipher.data(), static_cast<u32>(cipher.size()));
  sw = socket.Execute(command.data(), static_cast<u32>(command.size()));
  // Only 0x9001 leads on to the button. Any other status, 0x9000 included, is returned at once and
  // the tries are not read again.
  if (sw != SW_WAIT_BUTTON) return sw;
  // Verify hands the count just read to the confirmation; change, set and initialise use the fixed
  // 6.
  const u8 count = operation == CONFIRM_VERIFY_PIN ? before : CONFIRM_COUNT;
  const u32 confirmed = _PressKeyConfirm(socket.GetSlotID(), socket.GetSocketID(), config, operation, count);
  // The set form goes on to the tries report after 0, 0x9000 or 0x900A. Verify and change go on
  // only after 0 and return any other result as it is.
  if (setForm) {
    if (confirmed != 0 && confirmed != SW_OK && confirmed != SW_CONFIRMED_OTHER) return confirmed;
  } else if (confirmed != 0) {
    return confirmed;
  }
  return TriesReport(socket, statusCommand, before);
}

// Joins the two values with one zero byte between them, so a 6-byte old PIN and an 8-byte new one
// give 15 bytes.
SecretBytes Joined(const u8* first, u32 firstLength, const u8* second, u32 secondLength) {
  SecretBytes data(first, firstLength);
  const u8 separator = 0x00;
  data.Append(&separator, 1);
  data.Append(second, secondLength);
  return data;
}

}  // namespace

u32 CTokraSocketIns::VerifyUserPinRSA(S_DEV_CONFIG* config, const u8* pin, u32 length) {
  return WrappedPinCommand(*this, config, 0x20, SecretBytes(pin, length), kStatusA, CONFIRM_VERIFY_PIN, false);
}

u32 CTokraSocketIns::ChangeUserPinRSA(S_DEV_CONFIG* config, const u8* oldPin, u32 oldLength, const u8* newPin,
                                      u32 newLength) {
  return WrappedPinCommand(*this, config, 0x24, Joined(oldPin, oldLength, newPin, newLength), kStatusA,
                           CONFIRM_CHANGE_PIN, false);
}

// Shares instruction 0x24 with the change, but presents the SO key instead of the old PIN. That is
// why the tries are read through kStatusB, while verify and change, which present the user PIN,
// use kStatusA.
u32 CTokraSocketIns::SetUserPinRSA(S_DEV_CONFIG* config, const u8* soKey, u32 soKeyLength, const u8* newPin,
                                   u32 newLength) {
  return WrappedPinCommand(*this, config, 0x24, Joined(soKey, soKeyLength, newPin, newLength), kStatusB,
                           CONFIRM_SET_PIN, true);
}

// Replaces the SO key by a command whose data is enciphered under the old key and closed with a
// 4-byte MAC under that same key. A caller without the old key can produce neither part.
u32 CTokraSocketIns::ChangeSoPin(const u8* oldKey, u32 oldLength, const u8* newKey, u32 newLength) {
  u8 challenge[4];
  if (u32 sw = GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
  std::array<u8, PIN_BLOCK> oldPadded = FullPinBuff(oldKey, oldLength, PAD_SO_KEY);
  std::array<u8, PIN_BLOCK> newPadded = FullPinBuff(newKey, newLength, PAD_SO_KEY);
  // The plaintext is three cipher blocks: the length byte 0x10 for 16, the padded new key in bytes
  // 1 to 16, then 0x80 as the start of the padding.
  SecretBytes plain(24);
  plain[0] = 0x10;
  std::memcpy(plain.data() + 1, newPadded.data(), PIN_BLOCK);
  plain[17] = 0x80;
  SecretBytes cipher(24);
  Des3Ecb(true, oldPadded.data(), plain.data(), 24, cipher.data());
  const u8 header[] = {0x84, 0xD4, 0x01, 0x01, 0x1C};
  // The MAC covers the header and the cipher, 5 + 24 = 29 bytes. The 0x80 at index 29 and two
  // zeros fill it to 32, four whole blocks. The header's 0x1C is 28, the cipher plus the 4 MAC
  // bytes.
  u8 macInput[32] = {};
  std::memcpy(macInput, header, 5);
  std::memcpy(macInput + 5, cipher.data(), 24);
  macInput[29] = 0x80;
  // Mixing the 4-byte challenge into the first block, with a zero start value, equals starting the
  // chain from the challenge followed by four zeros. It is done on macInput alone, so the command
  // still goes out with its plain header.
  XorInto(macInput, challenge, 4);
  const u8 zero[8] = {};
  const std::array<u8, 8> mac = RetailMac(oldPadded.data(), zero, macInput, sizeof macInput);
  WipeBytes(oldPadded.data(), oldPadded.size());
  WipeBytes(newPadded.data(), newPadded.size());
  SecretBytes command(header, 5);
  command.Append(cipher.data(), 24);
  command.Append(mac.data(), 4);
  return Execute(command.data(), static_cast<u32>(command.size()));
}

// Sets a new user PIN by authority of the SO key, without a button wait. The data is 20 bytes
// (0x14): 4 bytes of the challenge enciphered under the SO key, then the 16-byte PIN block
// combined with the challenge and a mask from the settings.
u32 CTokraSocketIns::ReloadUserPin(const u8* soKey, u32 soKeyLength, const u8* newPin, u32 newLength) {
  u8 challenge[8];
  if (u32 sw = GetChallenge(sizeof challenge, challenge); sw != SW_OK) return sw;
  std::array<u8, PIN_BLOCK> key = FullPinBuff(soKey, soKeyLength, PAD_SO_KEY);
  std::array<u8, PIN_BLOCK> masked = FullPinBuff(newPin, newLength, PAD_USER_PIN);
  // Throws when the configured mask is not exactly one PIN block, so the XOR below cannot run past
  // its end.
  const std::vector<u8> mask = SettingKey(CurrentSettings()->reloadMask, PIN_BLOCK);
  // The 8-byte challenge is applied to both halves of the 16-byte block.
  XorInto(masked.data(), challenge, 8);
  XorInto(masked.data() + 8, challenge, 8);
  XorInto(masked.data(), mask.data(), PIN_BLOCK);
  u8 proof[8];
  Des3Ecb(true, key.data(), challenge, 8, proof);
  SecretBytes command(std::array<u8, 5>{0x80, 0x5E, 0x00, 0x00, 0x14}.data(), 5);
  command.Append(proof, 4);
  command.Append(masked.data(), PIN_BLOCK);
  WipeBytes(key.data(), key.size());
  WipeBytes(masked.data(), masked.size());
  return Execute(command.data(), static_cast<u32>(command.size()));
}

// Sends the first PIN unwrapped and then waits for the button. Returns 0 once confirmed; any
// status other than 0x9001 ends the call with the last error.
u32 CTokraSocketIns::InitDevPlain(S_DEV_CONFIG* config, const u8* pin, u32 length) {
  SecretBytes command = BuildApdu(0xE0, 0xF0, 0x00, 0x00, pin, length);
  if (Execute(command.data(), static_cast<u32>(command.size())) != SW_WAIT_BUTTON) return GetLastError();
  return _PressKeyConfirm(GetSlotID(), GetSocketID(), config, CONFIRM_INITIALISE, CONFIRM_COUNT);
}

// Initialises the token with the PIN under the RSA form. matrixKey is read only for the masked
// form. Failed exchanges come back as return values, while a failed confirmation or check is
// thrown, so callers must handle both.
u32 CTokraSocketIns::InitDevRSA(S_DEV_CONFIG* config, const u8* matrixKey, const u8* pin, u32 length, u32 form) {
  SecretBytes value;
  if (form == INIT_FORM_MASKED) {
    // Four masked bytes yield one PIN byte, so 32 bytes give an 8-byte PIN. A remainder of one to
    // three bytes is ignored.
    for (u32 at = 0; at + 4 <= length; at += 4) {
      const u8 byte = CMatrixCrypt::DecryptByte(pin + at, matrixKey);
      value.Append(&byte, 1);
    }
  } else {
    value = SecretBytes(pin, length);
  }
  std::vector<u8> cipher;
  u32 sw = RSA_PubkeyEnc(PIN_PROTECTION_KEY, value.data(), static_cast<u32>(value.size()), true, cipher);
  if (sw != SW_OK) {
    SetLastError(sw);
    return sw;
  }
  SecretBytes command = BuildApdu(0xE0, 0xF0, 0x00, 0x00, cipher.data(), static_cast<u32>(cipher.size()));
  sw = Execute(command.data(), static_cast<u32>(command.size()));
  if (sw != SW_WAIT_BUTTON) return sw;
  if (u32 confirmed = _PressKeyConfirm(GetSlotID(), GetSocketID(), config, CONFIRM_INITIALISE, CONFIRM_COUNT);
      confirmed != 0)
    LGN::ThrowLgnException(confirmed);
  // This model is asked for the outcome after the confirmation. Only a successful read whose first
  // byte is not 1 throws; a failed or empty read does not overturn the confirmed result.
  if (config->ModelIs("4725")) {
    const u8 check[] = {0xE0, 0xF0, 0x80, 0x00, 0x00};
    if (Execute(check, sizeof check, ExchangeTrace::Full) == SW_OK && GetLength() >= 1 && GetData()[0] != 1)
      LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
  }
  return 0;
}

u32 CTokraSocketIns::Tokra_VerifyPin(S_DEV_CONFIG* config, u32 pinType, const u8* pin, u32 length) {
  // The flags are cleared before anything is sent, so a failed login cannot leave the flags of an
  // earlier one standing.
  SetPinFlags(PIN_FLAGS_NONE);
  if (pinType == PIN_TYPE_SO) {
    if (VerifyKey(0, pin, length) != SW_OK) LGN::ThrowLgnException(GetLastError());
    return 0;
  }
  // Entry on the token needs both the feature bit and the value 2 under mask 0xE: a word ending in
  // 2 or 3 matches, one ending in 6 does not. The pin argument is then not used, and the result of
  // Tokra_DeviceParam is returned as it is.
  if ((config->U32(devcfg::PIN_ENTRY_WORD) & 0xE) == 2 &&
      (config->U32(devcfg::FEATURES) & FEATURE_PIN_ENTRY_ON_TOKEN) != 0)
    return Tokra_DeviceParam(config, 111, nullptr);
  const u32 result = VerifyUserPinRSA(config, pin, length);
  if (result == SW_OK) {
    SetPinFlags(PIN_FLAGS_USER);
    return 0;
  }
  // Results that already say what happened are thrown unchanged. Whatever remains, such as a bare
  // status word, is replaced by the last error.
  if (IsCardStatusOrConfirmation(result) || (result >> 16) == 0xE011) LGN::ThrowLgnException(result);
  LGN::ThrowLgnException(GetLastError());
}

u32 CTokraSocketIns::Tokra_ChangePin(S_DEV_CONFIG* config, u32 pinType, const u8* oldPin, u32 oldLength,
                                     const u8* newPin, u32 newLength) {
  const u32 result = pinType == PIN_TYPE_SO ? ChangeSoPin(oldPin, oldLength, newPin, newLength)
                                            : ChangeUserPinRSA(config, oldPin, oldLength, newPin, newLength);
  if (result == SW_OK) return 0;
  // A bare 16-bit status word such as 0x6983 has none of these high bits, so the last error is
  // thrown in its place. A code like 0xE0E063C4 has some of them and is thrown itself, which keeps
  // the tries count.
  if ((result & 0xE0110000) != 0) LGN::ThrowLgnException(result);
  LGN::ThrowLgnException(GetLastError());
}

// For the SO type this is the same exchange as Tokra_ChangePin, with key as the old SO key. For
// the user type key is the SO key that authorises the new PIN.
u32 CTokraSocketIns::Tokra_SetPin(S_DEV_CONFIG* config, u32 pinType, const u8* key, u32 keyLength,
                                  const u8* newPin, u32 newLength) {
  const u32 result = pinType == PIN_TYPE_SO ? ChangeSoPin(key, keyLength, newPin, newLength)
                                            : SetUserPinRSA(config, key, keyLength, newPin, newLength);
  if (result == SW_OK) return 0;
  LGN::ThrowLgnException((result & 0xE0110000) != 0 ? result : GetLastError());
}

u32 CTokraSocketIns::Tokra_ReloadPin(u32 /*slot*/, const u8* soKey, u32 soKeyLength, const u8* newPin,
                                     u32 newLength) {
  if (ReloadUserPin(soKey, soKeyLength, newPin, newLength) != SW_OK) LGN::ThrowLgnException(GetLastError());
  return 0;
}

// Runs in a fixed order: prove the SO or device key where the features demand it, recover the user
// PIN from its transport form, then initialise. Tokens with the RSA flag take the user PIN
// directly; the others are opened with a temporary PIN that is changed at once.
u32 CTokraSocketIns::Tokra_InitDevice(S_DEV_CONFIG* config, const S_DEV_INITINFO* init) {
  // A null user PIN is accepted only together with length 0.
  if (config == nullptr || init == nullptr || (init->userPin == nullptr && init->userPinLength > 0))
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  const u32 features = config->U32(devcfg::FEATURES);
  if ((features & FEATURE_VERIFY_SO_BEFORE_INIT) != 0) {
    u32 sw = SW_OK;
    // A device authentication key takes precedence over the SO key and must point to a full
    // PIN_BLOCK of bytes, since no length comes with it. If neither branch runs, sw keeps 0x9000
    // and initialisation goes on.
    if (init->deviceAuthKey != nullptr) {
      sw = VerifyKey((features & FEATURE_AUTH_KEY_REFERENCE_1) != 0 ? 1 : 0, init->deviceAuthKey, PIN_BLOCK);
    } else if ((init->initWord & INIT_SKIP_SO_CHECK) == 0) {
      // The length is checked here because the key has to fit one PIN block when it is padded.
      if (init->soKeyLength > PIN_BLOCK || init->soKey == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
      sw = VerifyKey(0, init->soKey, init->soKeyLength);
    }
    if (sw != SW_OK) LGN::ThrowLgnException(GetLastError());
  }
  SecretBytes userPin(init->userPin, init->userPinLength);
  if (init->initWord >= INIT_FORM_ENCIPHERED) {
    SecretBytes plain(userPin.size());
    u32 plainLength = 0;
    // A result of 0 means the decryption failed. The output buffer is as large as the input, and
    // plainLength then trims the PIN to its real size.
    if (CICUDes::TALV_3DesDec(userPin.data(), static_cast<u32>(userPin.size()), plain.data(), &plainLength) == 0)
      LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    userPin = SecretBytes(plain.data(), plainLength);
  }
  // Only the top four bits select the form; the lower bits carry flags such as the one that skips
  // the SO check.
  const u32 form = init->initWord & 0xF0000000;
  const u32 userLength = static_cast<u32>(userPin.size());
  if ((config->bytes[devcfg::RSA_PIN_FLAGS] & 1) != 0)
    return InitDevRSA(config, init->matrixKey, userPin.data(), userLength, form);

  // A temporary PIN opens the token; the user PIN then replaces it under the RSA form.
  SecretBytes temporary(TEMPORARY_PIN_LENGTH);
  const u8 challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // Eight challenge bytes serve as the temporary PIN. If the token gives none, the PIN is drawn
  // from the local random source instead.
  if (Execute(challenge, sizeof challenge) == SW_OK && GetLength() >= TEMPORARY_PIN_LENGTH) {
    std::memcpy(temporary.data(), GetData(), TEMPORARY_PIN_LENGTH);
  } else {
    u8 random[TEMPORARY_PIN_LENGTH];
    if (RAND_bytes(random, sizeof random) != 1) LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
    // The alphabet has 24 characters, so the remainder is always a valid index: a random byte of
    // 25 gives index 1, the character 4. A change to the alphabet must change the 24 too.
    for (u32 i = 0; i < TEMPORARY_PIN_LENGTH; ++i) temporary[i] = kTemporaryAlphabet[random[i] % 24];
    WipeBytes(random, sizeof random);
  }
  if (u32 result = InitDevPlain(config, temporary.data(), TEMPORARY_PIN_LENGTH); result != 0) return result;
  SecretBytes oldPin;
  // In the masked form userPin is still masked at this point, so the temporary PIN is masked as
  // well and both halves of the change have the same form. Its 8 bytes become 32.
  if (form == INIT_FORM_MASKED) {
    for (u32 i = 0; i < TEMPORARY_PIN_LENGTH; ++i) {
      u8 masked[4];
      CMatrixCrypt::EncryptByte(temporary[i], init->matrixKey, masked);
      oldPin.Append(masked, 4);
    }
  } else {
    oldPin = SecretBytes(temporary.data(), TEMPORARY_PIN_LENGTH);
  }
  temporary.Clear();
  const u32 result = ChangeUserPinRSA(config, oldPin.data(), static_cast<u32>(oldPin.size()), userPin.data(),
                                      userLength);
  if (result == SW_OK) return 0;
  LGN::ThrowLgnException((result & 0xE0110000) != 0 ? result : GetLastError());
}

}  // namespace Tokra
