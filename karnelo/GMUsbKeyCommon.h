// The process-wide key-library object behind the exports of KRN_TALV_Dll.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraP11.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

inline constexpr size_t KRN_VERSION_ROOM = 64;
inline constexpr size_t KRN_TEXT_ROOM = 256;
// The container names the module client lists for one token, each with its 2-byte length.
inline constexpr u32 KRN_NAMES_MAX = P11_MAX_NAMES * (2 + P11_NAME_ROOM);
inline constexpr u32 KRN_CERT_ROOM = 16384;
inline constexpr u32 KRN_PUBLIC_KEY_ROOM = 1024;
inline constexpr u32 KRN_MAX_SLOTS = 10;
inline constexpr size_t KRN_SERIAL_SIZE = 16;
inline constexpr u32 DEVICE_PARAM_SETTING_1 = 23;

// Results of the device check.
inline constexpr int CHECK_NO_DEVICE = -102;
inline constexpr int CHECK_SEVERAL_DEVICES = -104;
inline constexpr int CHECK_CONFIG_FAILED = -302;

class CGMUsbKeyCommonEx {
 public:
  // Reads the settings and loads the PKCS#11 module; built when the library is loaded.
  CGMUsbKeyCommonEx();
  ~CGMUsbKeyCommonEx() = default;
  CGMUsbKeyCommonEx(const CGMUsbKeyCommonEx&) = delete;
  CGMUsbKeyCommonEx& operator=(const CGMUsbKeyCommonEx&) = delete;

  // 0 when a USB device of the vendor is attached, -1 when none is or USB cannot be read.
  int GetKeyType();
  // True when the outside token daemon runs.
  bool JudgeServiceState();
  // True when the vendor's key tool is installed; its version (at most 63 bytes and NUL) goes to version.
  bool DriversInstalled(char* version);
  // The token's label (trailing white space removed) into a 256-byte buffer: 0, or -1 without exactly one
  // usable token or with a label that is not UTF-8.
  int GetTokenName(char* label);
  // The number of certificates GetCertInfo can show (0 on any failure).
  int GetCertCount();
  // The texts of certificate `index` (from 0) into five 256-byte buffers.
  bool GetCertInfo(int index, char* issuer, char* subject, char* serial, char* notBefore, char* notAfter);
  // Writes the label after a user login, cut after the last whole UTF-8 character that fits in 32 bytes:
  // 0, -112 an argument empty, -1 no usable token, -116 PIN refused, -120 label not UTF-8 or write failed.
  int SetTokenName(const char* label, const char* userPin);
  // Changes the user PIN: 0 (*triesLeft = the token's tries), -112, -1, or -120 with *triesLeft = the tries
  // the token reports, -1 when they cannot be read.
  int ChangePIN(const char* oldPin, const char* newPin, int* triesLeft);
  // Re-initialises the token with the configured SO key and default user PIN: 0, or -104.
  int TokenInitialize();
  // 1 when exactly one token is usable and its user PIN's status flag is not 1, else 0.
  int InitPINFlg();

  // The provider's slots (room for 10): the first slot id and the number of slots; 0, or -1 when the list
  // cannot be read.
  int GetSlotList(u32* firstSlot, u32* count);
  // The 16-byte serial of the device configuration and a NUL into a buffer of 17 bytes: 0, or -1 without
  // exactly one usable token.
  int GetTokenSN(char* serial);
  // As GetTokenName, answering 1 when the label was written and 0 when not.
  int GetLabel(char* label);
  // 1 when the name is the token's label (trailing white space removed), else 0.
  int JudgeUkey(const char* name);
  // The DER of certificate `index` (numbered as GetCertInfo numbers them) into der: *length is the room in
  // and the certificate's length out. 1, or 0 when there is no such certificate or it does not fit.
  int GetCert(int index, u8* der, u32* length);

  // Lists the slots (exactly one must hold a token) and reads its configuration and setting byte 1:
  // 0 with the slot, or CHECK_NO_DEVICE, CHECK_SEVERAL_DEVICES, CHECK_CONFIG_FAILED.
  int CheckDevice(u32* slot, S_DEV_CONFIG* config);

 private:
  // Visits the certificates in the order GetCertInfo numbers them: per container, key spec 1
  // then 2, where a key pair has a certificate. visit answers true to stop. False when the walk cannot run.
  bool WalkCertificates(const std::function<bool(const u8* der, u32 length)>& visit);
  bool ModuleReady();
  // The names records of the token's containers ([length u16 big-endian][name]...), all of them; nothing when
  // the module cannot list them.
  std::optional<std::vector<u8>> ReadContainerNames();
  // Logs the user in on a freshly checked token: 0, -1 without a usable token, -116 when refused.
  int VefifyPin(const char* userPin);
  // The user PIN's tries left (device parameter 5), or -1 when they cannot be read.
  int ReadUserTries(u32 slot);
  void SendChanged(u32 slot);

  CTokraP11 m_p11;
  std::vector<u8> m_cert;
  u32 m_certLength = KRN_CERT_ROOM;
  u32 m_lastLogin = 0;
  u32 m_deviceFlag23 = 0;
  S_DEV_CONFIG m_config{};
  u8 m_publicKey[KRN_PUBLIC_KEY_ROOM] = {};
  u32 m_publicKeyLength = KRN_PUBLIC_KEY_ROOM;
};

// The single object, built at load time (or at the first call, when that failed) in the storage of the
// exported GMToken_TALV, and destroyed at process exit or when the library is unloaded.
CGMUsbKeyCommonEx& KeyLibrary();

}  // namespace Tokra

// The bytes of the single key-library object, exported under this name so the vendor's tools find it.
extern "C" {
alignas(Tokra::CGMUsbKeyCommonEx) extern __attribute__((visibility("default"))) unsigned char
    GMToken_TALV[sizeof(Tokra::CGMUsbKeyCommonEx)];
}
