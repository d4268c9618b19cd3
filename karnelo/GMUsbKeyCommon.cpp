/*
 * Serves token information, PIN changes, token initialisation and certificate reading from one
 * object per process. Token operations start with CheckDevice, which accepts exactly one listed
 * slot and refills m_config, where label, serial and PIN status are then read. Certificates come
 * from WalkCertificates, which opens a session, reads the container names and hands each
 * certificate it finds to a callback; counting, showing and copying share that walk and therefore
 * one numbering. The object's buffers are refilled by these calls, so their contents last only
 * until the next one. KeyLibrary builds the object once, inside the exported storage.
 */
#include "karnelo/GMUsbKeyCommon.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "karnelo/Alg/AlgCert.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/DaemonProcess.h"
#include "karnelo/KeyToolPlist.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/P11Token.h"
#include "karnelo/UsbVendorScan.h"
#include "platform/text/shown_in_log.h"

namespace Tokra {

namespace {

// The size of the UTF-8 character that starts at text[i], or 0 when the bytes there are not one.
size_t Utf8CharacterSize(const u8* text, size_t length, size_t i) {
  // The lead byte gives the number of following bytes and the top bits of the code. For E4 B8 AD,
  // extra is 2 and code starts at 4, becomes 0x138 and then 0x4E2D, and the result is 3.
  const u8 c = text[i];
  size_t extra;
  u32 code;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, code = c & 0x07;
  } else {
    return 0;
  }
  // length - i counts the lead byte too, so it must exceed extra; otherwise the character is cut
  // off and the loop below would read past the end.
  if (length - i <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i + k] & 0x3F);
  }
  static const u32 kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // Refuses codes written with more bytes than they need, surrogates and values above 0x10FFFF. C0
  // AF, for example, decodes to 0x2F, which is below the two-byte minimum of 0x80.
  if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return extra + 1;
}

bool IsValidUtf8(const u8* text, size_t length) {
  for (size_t i = 0; i < length;) {
    const size_t size = Utf8CharacterSize(text, length, i);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

// The longest start of text that holds whole characters and fits in room bytes; nullopt when text is not
// UTF-8 up to there.
std::optional<size_t> Utf8FittingLength(const u8* text, size_t length, size_t room) {
  size_t fitting = 0;
  while (fitting < length) {
    const size_t size = Utf8CharacterSize(text, length, fitting);
    if (size == 0) return std::nullopt;
    // Stops before a character that would be split: eleven three-byte characters need 33 bytes, so
    // a room of 32 yields 30.
    if (fitting + size > room) break;
    fitting += size;
  }
  return fitting;
}

// A fixed ASCII set that does not depend on the locale. Bytes of multi-byte UTF-8 characters are
// 0x80 or above, so trimming cannot cut into one.
bool IsTrailingSpace(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

CGMUsbKeyCommonEx::CGMUsbKeyCommonEx() : m_cert(KRN_CERT_ROOM) {
  // The settings are refreshed first because the module path on the next line comes from them. A
  // failed Init is not reported here; ModuleReady tries again later.
  RefreshSettings();
  m_p11.Client().Init(CurrentSettings()->pkcs11Module);
}

int CGMUsbKeyCommonEx::GetKeyType() { return ScanForVendorDevice(KARNELO_USB_VENDOR_ID); }

bool CGMUsbKeyCommonEx::JudgeServiceState() {
  if (!IsProcessRunning(CurrentSettings()->procRoot, TOKRA_DAEMON_NAME)) {
    LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::lgnTraceGeneral, 1,
                                                   "outside token daemon %s not running; every key export fails\n",
                                                   TOKRA_DAEMON_NAME);
    return false;
  }
  LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::lgnTraceGeneral, 3, "yes.....\n");
  return true;
}

bool CGMUsbKeyCommonEx::DriversInstalled(char* version) {
  if (version == nullptr) return false;
  std::optional<std::string> found = BundleVersion(UnderRoot(CurrentSettings()->toolsRoot, KEY_TOOL_FOLDER));
  if (!found) return false;
  syslog(LOG_NOTICE, "%s", talv::text::ShownInLog(*found, KRN_VERSION_ROOM).c_str());  // the tool's own text
  CopyTextCut(version, KRN_VERSION_ROOM, *found);
  return true;
}

// All failure codes are negative, and the callers rely on that by testing for a result below 0.
int CGMUsbKeyCommonEx::CheckDevice(u32* slot, S_DEV_CONFIG* config) {
  m_lastLogin = 0;
  CK_SLOT_ID slots[KRN_MAX_SLOTS] = {};
  CK_ULONG count = KRN_MAX_SLOTS;
  const u32 listed = P11_TOKEN_GetSlotList(1, slots, &count);
  // More readers than the room still means more than one.
  if (listed == TOKRA_ERR_BUFFER_TOO_SMALL) return CHECK_SEVERAL_DEVICES;
  if (listed != 0 || count == 0) return CHECK_NO_DEVICE;
  if (count > 1) return CHECK_SEVERAL_DEVICES;
  *slot = static_cast<u32>(slots[0]);
  // Callers pass m_config itself, so clearing it keeps values of a previously read token from
  // surviving a failed read.
  config->Clear();
  if (P11_TOKEN_GetTokenInfo(slots[0], nullptr, config) != 0) return CHECK_CONFIG_FAILED;
  u8 setting = 0;
  if (P11_TOKEN_ManTokenParam(slots[0], DEVICE_PARAM_SETTING_1, &setting) != 0) return CHECK_CONFIG_FAILED;
  m_deviceFlag23 = setting;
  return 0;
}

int CGMUsbKeyCommonEx::GetTokenName(char* label) {
  u32 slot = 0;
  if (label == nullptr || CheckDevice(&slot, &m_config) < 0) return -1;
  const u8* field = m_config.bytes + devcfg::LABEL;
  // The label field may fill all its bytes without a NUL, so the search for its end is bounded by
  // the field size.
  size_t length = strnlen(reinterpret_cast<const char*>(field), devcfg::LABEL_SIZE);
  while (length > 0 && IsTrailingSpace(field[length - 1])) --length;
  if (!IsValidUtf8(field, length)) return -1;
  std::memcpy(label, field, length);
  label[length] = '\0';
  return 0;
}

namespace {

constexpr u32 kLabelParam = 1;
constexpr u32 kUserStatusParam = 5;
constexpr int kEmptyArgument = -112;
constexpr int kPinRefused = -116;
constexpr int kWriteFailed = -120;
constexpr int kInitFailed = -104;

u32 TextLength(const char* text) { return static_cast<u32>(std::strlen(text)); }
const u8* Bytes(const char* text) { return reinterpret_cast<const u8*>(text); }

}  // namespace

// Keeps the provider's own code in m_lastLogin, while the caller sees every login failure as
// kPinRefused. The device check runs first because it resets m_lastLogin. userPin must not be
// null, as its length is taken here.
int CGMUsbKeyCommonEx::VefifyPin(const char* userPin) {
  u32 slot = 0;
  if (CheckDevice(&slot, &m_config) < 0) return -1;
  m_lastLogin = P11_TOKEN_Login(slot, PIN_TYPE_USER, Bytes(userPin), TextLength(userPin));
  return m_lastLogin == 0 ? 0 : kPinRefused;
}

// The cache is cleaned before the event is appended, so that a listener reacting to the event does
// not get the old cached state.
void CGMUsbKeyCommonEx::SendChanged(u32 slot) {
  P11_TOKEN_CleanCache(slot, 3);
  const TOKRA_EVENT_INFO event = MakeEventInfo(eventinfo::CODE_CHANGED, slot);
  P11_TOKEN_AppendEvent(&event);
}

int CGMUsbKeyCommonEx::ReadUserTries(u32 slot) {
  u8 status[8] = {};
  if (P11_TOKEN_ManTokenParam(slot, kUserStatusParam, status) != 0) return -1;
  return status[2];
}

int CGMUsbKeyCommonEx::SetTokenName(const char* label, const char* userPin) {
  if (label == nullptr || userPin == nullptr || *label == '\0' || *userPin == '\0') return kEmptyArgument;
  // The token holds 32 label bytes, and Orvessa allows 32 characters: a longer label is cut after its last
  // whole character, so what is stored reads back. A label that is not UTF-8 would never read back.
  const std::optional<size_t> fitting = Utf8FittingLength(Bytes(label), std::strlen(label), devcfg::LABEL_SIZE);
  // Refused before the token is contacted, so an unusable label never leads to a login attempt.
  if (!fitting) return kWriteFailed;
  u32 slot = 0;
  if (CheckDevice(&slot, &m_config) < 0) return -1;
  if (VefifyPin(userPin) != 0) return kPinRefused;
  // Zero-filled with one byte to spare: a short label is padded with zeros, and one that uses the
  // full size still ends in NUL.
  char text[devcfg::LABEL_SIZE + 1] = {};
  std::memcpy(text, label, *fitting);
  if (P11_TOKEN_ManTokenParam(slot, kLabelParam, text) != 0) return kWriteFailed;
  SendChanged(slot);
  return 0;
}

// After a failure the tries come from the token, and "unknown" (-1) when they cannot be read, so a lost
// daemon never looks like a blocked PIN; after success the token's own count is reported.
int CGMUsbKeyCommonEx::ChangePIN(const char* oldPin, const char* newPin, int* triesLeft) {
  if (oldPin == nullptr || newPin == nullptr || *oldPin == '\0' || *newPin == '\0') return kEmptyArgument;
  u32 slot = 0;
  if (CheckDevice(&slot, &m_config) < 0) return -1;
  const u32 result = P11_TOKEN_SetPIN(slot, PIN_TYPE_USER, Bytes(oldPin), TextLength(oldPin), Bytes(newPin),
                                      TextLength(newPin));
  // Read after the change attempt and before its result is tested, so the count already reflects a
  // wrong old PIN. *triesLeft is therefore set on both outcomes, but stays untouched when the
  // arguments or the device check fail.
  const int tries = ReadUserTries(slot);
  if (triesLeft != nullptr) *triesLeft = tries;
  if (result != 0) return kWriteFailed;
  SendChanged(slot);
  return 0;
}

int CGMUsbKeyCommonEx::TokenInitialize() {
  u32 slot = 0;
  if (CheckDevice(&slot, &m_config) < 0) return kInitFailed;
  // Holding the shared pointer keeps this one set of settings alive and the same for both values
  // read below.
  const std::shared_ptr<const KrnSettings> settings = CurrentSettings();
  SecretBytes soKey;
  SecretBytes userPin;
  {
    // The plain copies live only in this block and are wiped once the SecretBytes objects hold the
    // values.
    std::vector<u8> so = SettingBytes(settings->soKey);
    std::vector<u8> pin = SettingBytes(settings->defaultUserPin);
    soKey = SecretBytes(so.data(), so.size());
    userPin = SecretBytes(pin.data(), pin.size());
    WipeBytes(so.data(), so.size());
    WipeBytes(pin.data(), pin.size());
  }
  // A key that is not exactly 16 bytes, or a missing default PIN, ends the call before
  // initialisation reaches the token.
  if (soKey.size() != 16 || userPin.empty()) return kInitFailed;
  static const char kLabel[] = "TALV UK";
  S_DEV_INITINFO init{};
  init.size = sizeof init;
  init.reserved4 = 16;
  init.soKeyLength = static_cast<u32>(soKey.size());
  // The record only points at the key and PIN bytes, so soKey and userPin must stay alive until
  // P11_TOKEN_InitToken returns. The same key bytes also serve as deviceAuthKey.
  init.soKey = soKey.data();
  init.reserved20 = 10;
  init.userPinLength = static_cast<u32>(userPin.size());
  init.userPin = userPin.data();
  init.labelLength = 0;
  init.label = kLabel;
  init.initWord = 2;
  init.deviceAuthKey = soKey.data();
  return P11_TOKEN_InitToken(slot, &init) == 0 ? 0 : kInitFailed;
}

// A result of 0 has two meanings: the status flag is 1, or no single usable token was found.
int CGMUsbKeyCommonEx::InitPINFlg() {
  u32 slot = 0;
  if (CheckDevice(&slot, &m_config) < 0) return 0;
  return m_config.bytes[devcfg::STATUS_A] != 1 ? 1 : 0;
}

bool CGMUsbKeyCommonEx::ModuleReady() {
  // A module that could not be loaded at start is tried again, with the current setting.
  return m_p11.Client().Loaded() || m_p11.Client().Init(CurrentSettings()->pkcs11Module) == 0;
}

// The size first, then the names: however many containers the token holds, all of them are read. The names
// may change between the two calls, so a second short read is tried once more with the new size.
std::optional<std::vector<u8>> CGMUsbKeyCommonEx::ReadContainerNames() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    u32 size = 0;
    // A null buffer asks for the size alone. The limit is checked before the vector is allocated,
    // so a wrong size from the module cannot cause a huge allocation.
    if (m_p11.EnumConFromToken(nullptr, 0, &size) != 0 || size > KRN_NAMES_MAX) return std::nullopt;
    std::vector<u8> names(size);
    u32 used = size;
    if (m_p11.EnumConFromToken(names.data(), size, &used) == 0 && used <= size) {
      names.resize(used);
      return names;
    }
  }
  return std::nullopt;
}

// True means only that the walk ran, even if it found no certificate. The bytes given to visit lie
// in m_cert, which the next key pair overwrites, so visit must copy what it wants to keep and must
// not start another walk.
bool CGMUsbKeyCommonEx::WalkCertificates(const std::function<bool(const u8*, u32)>& visit) {
  u32 slot = 0;
  if (CheckDevice(&slot, &m_config) < 0 || !ModuleReady()) return false;
  CP11Inter& client = m_p11.Client();
  if (client.OpenSession(slot) != 0) return false;
  std::optional<std::vector<u8>> names = ReadContainerNames();
  if (!names) {
    client.CloseSession();
    return false;
  }
  const u32 used = static_cast<u32>(names->size());
  bool stop = false;
  // Requires both length bytes to be present, which also keeps used - at - 2 below from wrapping
  // around.
  for (u32 at = 0; !stop && at + 2 <= used;) {
    const u8* record = names->data() + at;
    const u32 length = (static_cast<u32>(record[0]) << 8) | record[1];
    // A record that claims more bytes than remain ends the walk; certificates already visited
    // still count.
    if (length > used - at - 2) break;
    char name[400] = {};
    // Names longer than 399 bytes are cut, and the zero-filled array supplies the final NUL.
    std::memcpy(name, record + 2, length < sizeof name - 1 ? length : sizeof name - 1);
    // Steps over the length bytes and the name: a record with length 5 at offset 0 puts the next
    // one at offset 7.
    at += 2 + length;
    for (u8 keySpec = 1; !stop && keySpec <= 2; ++keySpec) {
      // Both lengths are passed by address and may hold the last result's sizes, so the full room
      // is restored before each call.
      m_publicKeyLength = KRN_PUBLIC_KEY_ROOM;
      m_certLength = KRN_CERT_ROOM;
      u32 flag = 0, algorithm = 0;
      if (m_p11.GetContainerState(name, keySpec, &flag, &algorithm, nullptr, m_publicKey, &m_publicKeyLength,
                                  m_cert.data(), &m_certLength) == 0 &&
          m_certLength != 0)
        stop = visit(m_cert.data(), m_certLength);
    }
  }
  client.CloseSession();
  return true;
}

int CGMUsbKeyCommonEx::GetCertCount() {
  int count = 0;
  if (!WalkCertificates([&](const u8*, u32) {
        ++count;
        // False keeps the walk going, so that every certificate is counted.
        return false;
      }))
    return 0;
  return count;
}

bool CGMUsbKeyCommonEx::GetCertInfo(int index, char* issuer, char* subject, char* serial, char* notBefore,
                                    char* notAfter) {
  if (index < 0 || !issuer || !subject || !serial || !notBefore || !notAfter) return false;
  int number = 0;
  std::optional<CertTexts> texts;
  bool decoded = false;
  if (!WalkCertificates([&](const u8* der, u32 length) {
        // Counts each certificate and compares its number from before the increment: for index 2,
        // the visits numbered 0 and 1 return false and the third is decoded.
        if (number++ != index) return false;
        texts = ParseCertTexts(der, length);
        decoded = true;
        return true;
      }))
    return false;
  // All five output buffers stay untouched when the index does not exist or the certificate cannot
  // be parsed.
  if (!decoded || !texts) return false;
  CopyTextCut(issuer, KRN_TEXT_ROOM, texts->issuer);
  CopyTextCut(subject, KRN_TEXT_ROOM, texts->subject);
  CopyTextCut(serial, KRN_TEXT_ROOM, texts->serial);
  CopyTextCut(notBefore, KRN_TEXT_ROOM, texts->notBefore);
  CopyTextCut(notAfter, KRN_TEXT_ROOM, texts->notAfter);
  return true;
}

namespace {

std::once_flag g_built;

// The storage is declared as plain bytes, so std::launder is needed to get a valid pointer to the
// object that placement new created there.
CGMUsbKeyCommonEx* Object() { return std::launder(reinterpret_cast<CGMUsbKeyCommonEx*>(GMToken_TALV)); }

// Registered with this library's handle, so unloading the library runs it too.
void DestroyObject() { Object()->~CGMUsbKeyCommonEx(); }

}  // namespace

CGMUsbKeyCommonEx& KeyLibrary() {
  // A constructor that throws leaves the flag unset, so the next call builds the object again.
  std::call_once(g_built, [] {
    new (GMToken_TALV) CGMUsbKeyCommonEx();
    // Registered only after the constructor has finished, so the destructor never runs on an
    // object that was not built.
    std::atexit(DestroyObject);
  });
  return *Object();
}

// Here more slots than the array holds is a failure, whereas CheckDevice reports it as several
// devices. An empty list succeeds with *count 0 and leaves *firstSlot unchanged.
int CGMUsbKeyCommonEx::GetSlotList(u32* firstSlot, u32* count) {
  if (firstSlot == nullptr || count == nullptr) return -1;
  CK_SLOT_ID slots[KRN_MAX_SLOTS] = {};
  CK_ULONG listed = KRN_MAX_SLOTS;
  if (P11_TOKEN_GetSlotList(1, slots, &listed) != 0 || listed > KRN_MAX_SLOTS) return -1;
  *count = static_cast<u32>(listed);
  if (listed > 0) *firstSlot = static_cast<u32>(slots[0]);
  return 0;
}

int CGMUsbKeyCommonEx::GetTokenSN(char* serial) {
  u32 slot = 0;
  if (serial == nullptr || CheckDevice(&slot, &m_config) < 0) return -1;
  // The serial is copied as raw bytes, without trimming or a text check; the NUL goes into the
  // 17th byte.
  std::memcpy(serial, m_config.bytes + devcfg::SERIAL, KRN_SERIAL_SIZE);
  serial[KRN_SERIAL_SIZE] = '\0';
  return 0;
}

int CGMUsbKeyCommonEx::GetLabel(char* label) { return GetTokenName(label) == 0 ? 1 : 0; }

int CGMUsbKeyCommonEx::JudgeUkey(const char* name) {
  char label[KRN_TEXT_ROOM] = {};
  if (name == nullptr || GetLabel(label) != 1) return 0;
  // The match is exact and only the token's label has been trimmed, so "ABC " does not match a
  // label read as "ABC".
  return std::strcmp(name, label) == 0 ? 1 : 0;
}

int CGMUsbKeyCommonEx::GetCert(int index, u8* der, u32* length) {
  if (index < 0 || der == nullptr || length == nullptr) return 0;
  int number = 0;
  bool copied = false;
  // Saved because *length is overwritten with the certificate's size even when it does not fit.
  // With room 1000 and a certificate of 1400 bytes, the call returns 0 and *length is 1400, which
  // tells the caller what to allocate.
  const u32 room = *length;
  if (!WalkCertificates([&](const u8* found, u32 foundLength) {
        if (number++ != index) return false;
        *length = foundLength;
        if (foundLength <= room) {
          std::memcpy(der, found, foundLength);
          copied = true;
        }
        return true;
      }))
    return 0;
  return copied ? 1 : 0;
}

}  // namespace Tokra

// Raw static storage has no constructor or destructor of its own, so it exists before KeyLibrary
// first runs, and the object's lifetime is governed by the placement new and DestroyObject alone.
alignas(Tokra::CGMUsbKeyCommonEx) unsigned char GMToken_TALV[sizeof(Tokra::CGMUsbKeyCommonEx)];
