// The key-library interface of libtalvHelper. Every export is one self-contained transaction on the slot
// library: start it, list the tokens, work on the single token, stop it. Nothing survives a call, so each
// answer reflects the tokens connected at that moment. Slot codes never leave: each export reduces them to
// its own small result values, and no exception crosses the C boundary.
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/asn1/qe_cert.h"
#include "platform/keytool/key_tool.h"
#include "platform/notice/notice_window.h"
#include "slot/lib/slot_functions.h"
#include "token/common/token_records.h"
#include "token/funclist/container_info.h"

namespace {

constexpr int kFailure = -1, kNullBuffer = -2, kSeveral = -3, kNone = -4, kCancelled = -5, kWrongPin = -6,
              kInitFailed = -7;
constexpr u32 kCodeCancelled = 0xE0603007u;
constexpr u32 kUserPin = 1;
constexpr u32 kSignSpec = 2, kExchangeSpec = 1;
constexpr u32 kPrivateKey = 0x2, kCertificate = 0x4;
constexpr u32 kPinToBeChanged = 0x00080000u;
constexpr size_t kTextRoom = 256, kVersionRoom = 64, kLabelField = 32;
constexpr const char kBankApplication[] = "QelvuAppNetBankV2";
// The vendor's user tool, middleware library and UI framework, below the folder that TALV_DRIVERS_ROOT names
// ("/" when unset).
constexpr const char kUserTool[] = "/Applications/QeTALVUserTool.app";
constexpr const char kMiddleware[] = "/usr/local/lib/libQeTALVMidware.dylib";
constexpr const char kUiFramework[] = "/Library/Frameworks/QeltoTALVUIFrame.framework";

template <class Body>
int Guarded(int failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// The common frame: start, list (mode 1), single-token rule, work on the first slot id, stop. The slot
// library is stopped on every path that tried to start it, also when the start failed.
template <class Work>
int OnSingleToken(int failure, int none, int several, Work work) {
  int result = failure;
  if (SlotLibInit() == 0) {
    u32 ids[32] = {};
    u32 count = 32;
    if (SlotList(1, ids, &count) == 0) {
      if (count == 0)
        result = none;
      else if (count > 1)
        result = several;
      else
        result = work(ids[0]);
    }
  }
  SlotLibFinal();
  return result;
}

u32 PinLength(const char *pin) { return static_cast<u32>(std::strlen(pin)); }
const u8 *PinBytes(const char *pin) { return reinterpret_cast<const u8 *>(pin); }

// The containers of the token's default application (its handle is the slot id).
bool ListContainers(u32 slot, u32 (&handles)[64], u32 &count) {
  count = 64;
  return SlotCntList(slot, handles, &count) == 0;
}

// "yyyyMMddHHmmss" -> "yyyyMMdd HH:mm:ss": the digits as they are, only the separators added. A text that is
// not such a time (wrong length, a non-digit, a field out of range) gives an empty result. The time is local
// and is not shifted, also when it falls in a daylight-saving gap.
std::string DateTransfer(std::string_view time) {
  if (time.size() != 14) return {};
  for (char c : time)
    if (c < '0' || c > '9') return {};
  auto field = [&](size_t at, size_t n) { return std::atoi(std::string(time.substr(at, n)).c_str()); };
  const int month = field(4, 2), day = field(6, 2), hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {};
  std::string out(time.substr(0, 8));
  out += ' ';
  out += time.substr(8, 2);
  out += ':';
  out += time.substr(10, 2);
  out += ':';
  out += time.substr(12, 2);
  return out;
}

// The serial's content bytes as the exact decimal of the whole (unsigned) number; empty when OpenSSL fails.
std::string SerialDecimal(const u8 *bytes, u32 len) {
  BIGNUM *number = BN_bin2bn(bytes, static_cast<int>(len), nullptr);
  if (number == nullptr) return {};
  char *text = BN_bn2dec(number);
  BN_free(number);
  if (text == nullptr) return {};
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

struct CertTexts {
  std::string issuer, subject, serial, notBefore, notAfter;
};

// Parses a certificate (the signature is not checked); false at the first part that does not parse.
bool ParseCertificate(const u8 *cert, u32 len, CertTexts &texts) {
  BlkCertInfoTag rec{};
  rec.level = 2;
  if (QeCertParse(cert, len, nullptr, 1, &rec) != 0) return false;
  char notBefore[100] = {}, notAfter[100] = {};
  u32 nbLen = sizeof notBefore - 1, naLen = sizeof notAfter - 1;
  if (QeCertParseValidity(rec.validity, rec.validityLength, notBefore, &nbLen, notAfter, &naLen) != 0) return false;
  char dn[1024] = {};
  u32 dnLen = sizeof dn - 1;
  if (QeCertParseDn(rec.subject, rec.subjectLength, dn, &dnLen) != 0) return false;
  texts.subject.assign(dn, strnlen(dn, sizeof dn));
  u8 serial[100] = {};
  u32 serialLen = sizeof serial;
  if (QeCertParseSn(rec.serial, rec.serialLength, serial, &serialLen) != 0 || serialLen > sizeof serial) return false;
  texts.serial = SerialDecimal(serial, serialLen);
  if (texts.serial.empty()) return false;
  std::memset(dn, 0, sizeof dn);
  dnLen = sizeof dn - 1;
  if (QeCertParseDn(rec.issuer, rec.issuerLength, dn, &dnLen) != 0) return false;
  texts.issuer.assign(dn, strnlen(dn, sizeof dn));
  texts.notBefore = DateTransfer(std::string_view(notBefore, strnlen(notBefore, sizeof notBefore)));
  texts.notAfter = DateTransfer(std::string_view(notAfter, strnlen(notAfter, sizeof notAfter)));
  return true;
}

bool ReadCertificate(u32 container, u32 spec, std::string &cert) {
  cert.assign(10240, '\0');
  u32 len = static_cast<u32>(cert.size());
  if (SlotCntReadCert(container, spec, reinterpret_cast<u8 *>(cert.data()), &len) != 0) return false;
  cert.resize(len);
  return true;
}

// The notice shown while the token waits for OK or C during a PIN change: a borderless white 400 x 200
// window with the token's picture and, below it, three centred lines in a 20-pixel font (so they fit the
// window's width as the original's 20-point text on a 1x screen does).
talv::notice::NoticeLayout PinChangeNotice() {
  talv::notice::NoticeLayout layout;
  layout.title = "按键确认";
  layout.markup =
      "<span font=\"20px\" foreground=\"black\">您将要修改Ukey密码。\n按Ukey的“OK”按键进行Ukey密码的修改。\n"
      "按“C”按键撤销此次操作。</span>";
  layout.decorated = false;
  layout.centredText = true;
  // Top-down: the picture (200 x 100) centred at the top, the text below it.
  layout.pictureX = 100;
  layout.pictureY = 20;
  layout.textTop = 120;
  layout.textHeight = 80;
  return layout;
}

int MapPinChange(u32 code, int *triesLeft, bool storeTries) {
  if (code == 0) return 0;
  if (code == kCodeCancelled) return kCancelled;
  if ((code & 0xFFF0u) == 0x63C0u) {
    if (storeTries && triesLeft != nullptr) *triesLeft = static_cast<int>(code & 0xFu);
    return kWrongPin;
  }
  return kFailure;
}

}  // namespace

QE_API int GetKeyType() {
  return Guarded(kFailure, [] {
    int result = kFailure;
    if (SlotLibInit() == 0) {
      u32 ids[32] = {};
      u32 count = 32;
      if (SlotList(1, ids, &count) == 0 && count > 0) result = 0;
    }
    SlotLibFinal();
    return result;
  });
}

QE_API int GetTokenName(char *label) {
  if (label == nullptr) return kNullBuffer;
  return Guarded(kFailure, [&] {
    return OnSingleToken(kFailure, kNone, kSeveral, [&](u32 slot) {
      BlkTokenInfoTag info{};
      info.size = kTokenInfoSizeV2;
      info.version = 2;
      if (SlotGetTokenInfo(slot, &info) != 0) return kFailure;
      // The length word comes from the token: never more than the label field holds.
      const size_t n = info.labelLen < kLabelField ? info.labelLen : kLabelField;
      talv::keytool::CopyTextCut(label, kTextRoom, std::string_view(info.label, n));
      return 0;
    });
  });
}

QE_API int GetCertCount() {
  return Guarded(kFailure, [] {
    return OnSingleToken(kFailure, kNone, kSeveral, [](u32 slot) {
      u32 handles[64] = {}, count = 0;
      if (!ListContainers(slot, handles, count)) return kFailure;
      int total = 0;
      for (u32 i = 0; i < count && i < 64; ++i) {
        BlkCntInfoTag info{};
        if (SlotCntGetInfo(handles[i], &info) != 0) return kFailure;
        for (const BlkCntAttrTag *attr : {&info.sign, &info.exchange})
          if ((attr->flags & (kPrivateKey | kCertificate)) == (kPrivateKey | kCertificate)) ++total;
      }
      return total;
    });
  });
}

QE_API int GetCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter) {
  if (index < 0 || index > 5) return 0;
  return Guarded(0, [&] {
    return OnSingleToken(0, 0, 0, [&](u32 slot) {
      u32 handles[64] = {}, count = 0;
      if (!ListContainers(slot, handles, count)) return 0;
      const u32 container = handles[index / 2];
      std::string cert;
      bool read = ReadCertificate(container, index % 2 == 0 ? kSignSpec : kExchangeSpec, cert);
      if (!read && index == 0) read = ReadCertificate(container, kExchangeSpec, cert);
      CertTexts texts;
      if (!read || !ParseCertificate(reinterpret_cast<const u8 *>(cert.data()), static_cast<u32>(cert.size()), texts))
        return 0;
      if (issuer != nullptr) talv::keytool::CopyTextCut(issuer, kTextRoom, texts.issuer);
      if (subject != nullptr) talv::keytool::CopyTextCut(subject, kTextRoom, texts.subject);
      if (serial != nullptr) talv::keytool::CopyTextCut(serial, kTextRoom, texts.serial);
      // A time that does not read as one leaves its output untouched.
      if (notBefore != nullptr && !texts.notBefore.empty()) talv::keytool::CopyTextCut(notBefore, kTextRoom, texts.notBefore);
      if (notAfter != nullptr && !texts.notAfter.empty()) talv::keytool::CopyTextCut(notAfter, kTextRoom, texts.notAfter);
      return 1;
    });
  });
}

QE_API int DriversInstalled(char *version) {
  return Guarded(0, [&] {
    using namespace talv::keytool;
    const std::string root = DriversRoot(std::getenv("TALV_DRIVERS_ROOT"));
    const std::string tool = UnderRoot(root, kUserTool);
    if (!Exists(tool) || !Exists(UnderRoot(root, kMiddleware)) || !Exists(UnderRoot(root, kUiFramework))) return 0;
    // Without a version in the tool's Info.plist the buffer is left as it is.
    const std::optional<std::string> text = BundleVersion(tool);
    if (version != nullptr && text && !text->empty()) CopyTextCut(version, kVersionRoom, *text);
    return 1;
  });
}

QE_API int JudgeServiceState() {
  char version[100] = {};
  return DriversInstalled(version);
}

QE_API int TokenInitialize() {
  return Guarded(kInitFailed, [] {
    return OnSingleToken(kInitFailed, kNone, kSeveral, [](u32 slot) {
      char names[256] = {};
      u32 len = sizeof names;
      if (SlotAppEnum(slot, names, &len) != 0) return kInitFailed;
      const size_t first = strnlen(names, sizeof names);
      if (first + 3 >= len && std::string_view(names, first) == kBankApplication) {
        u32 app = 0;
        if (SlotAppOpen(slot, kBankApplication, &app) != 0) return kInitFailed;
        u32 handles[128] = {}, count = 128;
        const u32 listed = SlotCntList(app, handles, &count);
        SlotAppClose(app);
        if (listed != 0) return kInitFailed;
        if (count == 0) return kFailure;
      }
      alignas(8) u8 block[392] = {};
      return SlotInitToken(slot, reinterpret_cast<BlkTokenInitTag *>(block)) == 0 ? 0 : kInitFailed;
    });
  });
}

QE_API int SetTokenName(const char *label, const char *pin) {
  if (label == nullptr || pin == nullptr) return kFailure;
  return Guarded(kFailure, [&] {
    return OnSingleToken(kFailure, kNone, kSeveral, [&](u32 slot) {
      if (SlotVerifyPin(slot, kUserPin, PinBytes(pin), PinLength(pin)) != 0) return kFailure;
      return SlotChangeLabel(slot, label) == 0 ? 0 : kFailure;
    });
  });
}

QE_API int ChangePIN(const char *oldPin, const char *newPin, int *triesLeft) {
  if (oldPin == nullptr || newPin == nullptr) return kFailure;
  return Guarded(kFailure, [&] {
    return OnSingleToken(kFailure, kNone, kSeveral, [&](u32 slot) {
      const talv::notice::ScopedNotice notice(PinChangeNotice());
      const u32 code = SlotChangePin(slot, kUserPin, PinBytes(oldPin), PinLength(oldPin), PinBytes(newPin),
                                     PinLength(newPin));
      return MapPinChange(code, triesLeft, true);
    });
  });
}

QE_API int InitPINFlg() {
  return Guarded(0, [] {
    return OnSingleToken(0, 0, 0, [](u32 slot) {
      BlkTokenInfoTag info{};
      info.size = kTokenInfoSizeV2;
      info.version = 2;
      return SlotGetTokenInfo(slot, &info) == 0 && (info.flags & kPinToBeChanged) == 0 ? 1 : 0;
    });
  });
}
