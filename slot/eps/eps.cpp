#include "slot/eps/eps.h"

#include <cstring>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "slot/eps/eps_commands.h"
#include "slot/eps/eps_handles.h"
#include "slot/xslot/xslot.h"

namespace qe::eps {

namespace {

constexpr u32 kSecureMode = 1;
constexpr u32 kAnswerRoom = 4096;
constexpr u32 kPartRoom = 2048;
constexpr u32 kSealMax = 2048;
constexpr u32 kBlock = 16;
constexpr u32 kSkfInvalidHandle = 0x0A000005;
constexpr u32 kCardSecurityStatus = 0xE0616982;
constexpr u32 kParamRaiseEvent = 11;

// The card's ids of an SKF handle: the slot, the application and (for a container) the container.
struct Target {
  u32 slot = 0;
  u16 app = 0;
  u16 cnt = 0;
};

bool KnownKeyType(u32 keyType) { return keyType == kEpsKeyTypeA2 || keyType == kEpsKeyTypeA6; }

u32 Resolve(void *handle, bool container, Target *t) {
  u32 slotHandle = 0;
  if (u32 rc = ResolveSlotHandle(handle, container, &slotHandle); rc != 0) return rc;
  const u32 kind = container ? 1 : 0;
  u32 id = 0;
  if (u32 rc = XSlotGetIdViaHandle(slotHandle, kind, 0, &id); rc != 0) return rc;
  t->slot = id;
  if (u32 rc = XSlotGetIdViaHandle(slotHandle, kind, 1, &id); rc != 0) return rc;
  t->app = static_cast<u16>(id);
  if (container) {
    if (u32 rc = XSlotGetIdViaHandle(slotHandle, kind, 2, &id); rc != 0) return rc;
    t->cnt = static_cast<u16>(id);
  }
  return 0;
}

// One command through the secure channel; the answer (without status word) replaces *answer.
u32 Send(u32 slot, const Bytes &command, Bytes *answer) {
  answer->assign(kAnswerRoom, 0);
  u32 n = kAnswerRoom;
  u32 rc = XSlotSendApduPlus(slot, command.data(), static_cast<u32>(command.size()), answer->data(), &n, kSecureMode);
  answer->resize(rc == 0 && n <= kAnswerRoom ? n : 0);
  return rc;
}

// Holds the token across the commands of one operation, so no other caller's command lands between the
// start command and its data.
class SlotHold {
 public:
  explicit SlotHold(u32 slot) : slot_(slot), rc_(XSlotLock(slot)) {}
  ~SlotHold() {
    if (rc_ == 0) XSlotUnlock(slot_);
  }
  SlotHold(const SlotHold &) = delete;
  SlotHold &operator=(const SlotHold &) = delete;
  u32 Result() const { return rc_; }

 private:
  u32 slot_;
  u32 rc_;
};

// Key load (when asked) and operation start; *keyRef receives the reference the data commands use.
u32 LoadAndStart(const Target &t, Ins start, u32 keyType, u32 algId, std::span<const u8> iv, u32 loadKey,
                 const u8 *keyValue, u16 *keyRef) {
  *keyRef = static_cast<u16>(keyType | 0x8000);
  Bytes answer;
  if (loadKey != 0) {
    Bytes command = LoadKeyCommand(t.app, keyType, algId, std::span<const u8, 16>(keyValue, 16));
    u32 rc = Send(t.slot, command, &answer);
    QeMemSafeClear(command.data(), static_cast<u32>(command.size()));
    if (rc != 0) return rc;
    if (answer.size() < 2) return kEpsFail;
    *keyRef = static_cast<u16>(answer[0] << 8 | answer[1]);
  }
  return Send(t.slot, StartCommand(start, t.app, *keyRef, algId, iv), &answer);
}

struct CipherIns {
  Ins start, whole, part, last;
};
constexpr CipherIns kEncrypt{Ins::StartEncrypt, Ins::EncryptWhole, Ins::EncryptPart, Ins::EncryptLast};
constexpr CipherIns kDecrypt{Ins::StartDecrypt, Ins::DecryptWhole, Ins::DecryptPart, Ins::DecryptLast};

u32 Cipher(const CipherIns &ins, void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey,
           const u8 *keyValue, u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  Target t;
  if (u32 rc = Resolve(hApp, false, &t); rc != 0) return rc;
  if (!KnownKeyType(keyType)) return EPS_ERR_KEY_TYPE;
  if (outLen == nullptr) return kEpsFail;
  const bool ecb = algId == kEpsSm4Ecb;
  if (ecb ? (iv != nullptr || ivLen != 0) : (iv == nullptr || ivLen == 0 || ivLen > kMaxIv)) return kEpsFail;
  if (dataLen % kBlock != 0 || (dataLen != 0 && data == nullptr)) return kEpsFail;
  if (loadKey != 0 && (keyValue == nullptr || keyValueLen != 16)) return kEpsFail;
  SlotHold hold(t.slot);
  if (hold.Result() != 0) return hold.Result();
  u16 keyRef = 0;
  if (u32 rc = LoadAndStart(t, ins.start, keyType, algId, {iv, ecb ? 0u : ivLen}, loadKey, keyValue, &keyRef);
      rc != 0)
    return rc;
  if (out == nullptr) {
    *outLen = dataLen;
    return 0;
  }
  if (*outLen < dataLen) return kEpsFail;
  u32 block = 0;
  if (u32 rc = BlockSize(algId, &block); rc != 0) return rc;
  const u32 part = kPartRoom - kPartRoom % block;
  std::span<const u8> rest(data, dataLen);
  Bytes collected, answer;
  if (dataLen <= part) {
    if (u32 rc = Send(t.slot, DataCommand(ins.whole, t.app, keyRef, rest), &answer); rc != 0) return rc;
    collected = std::move(answer);
  } else {
    while (rest.size() > part) {
      if (u32 rc = Send(t.slot, DataCommand(ins.part, t.app, keyRef, rest.first(part)), &answer); rc != 0) return rc;
      collected.insert(collected.end(), answer.begin(), answer.end());
      rest = rest.subspan(part);
    }
    if (u32 rc = Send(t.slot, DataCommand(ins.last, t.app, keyRef, rest), &answer); rc != 0) return rc;
    collected.insert(collected.end(), answer.begin(), answer.end());
  }
  // The card answers as many bytes as it was given; a longer answer never passes the caller's room.
  return QeGetReturnData(collected.data(), static_cast<u32>(collected.size()), out, outLen);
}

}  // namespace

u32 MapResult(u32 code, bool import) {
  if (code == 0 || (code >> 16) == 0xE050) return code;
  if (code == kCardSecurityStatus) return EPS_ERR_SECURITY;
  if (code == kSkfInvalidHandle) return import ? EPS_ERR_CONTAINER_HANDLE : EPS_ERR_APP_HANDLE;
  return kEpsFail;
}

}  // namespace qe::eps

using namespace qe::eps;

extern "C" {

QE_API u32 QeEPS_ImportSymmKey(void *hContainer, u32 keyType, const void *wrappedKey) {
  auto run = [&]() -> u32 {
    Target t;
    if (u32 rc = Resolve(hContainer, true, &t); rc != 0) return rc;
    if (wrappedKey == nullptr) return kEpsFail;
    if (!KnownKeyType(keyType)) return EPS_ERR_KEY_TYPE;
    // ECCCIPHERBLOB: X[64], Y[64], HASH[32], u32 CipherLen, Cipher.
    const u8 *blob = static_cast<const u8 *>(wrappedKey);
    u32 cipherLen = 0;
    std::memcpy(&cipherLen, blob + 160, 4);
    if (cipherLen == 0 || cipherLen > kMaxImportCipher) return kEpsFail;
    const ImportCipher c{{blob + 32, 32}, {blob + 96, 32}, {blob + 128, 32}, {blob + 164, cipherLen}};
    Bytes answer;
    return Send(t.slot, ImportCommand(t.app, t.cnt, keyType, c), &answer);
  };
  return MapResult(run(), true);
}

QE_API u32 QeEPS_WriteESealData(void *hApp, const u8 *data, u32 len) {
  auto run = [&]() -> u32 {
    Target t;
    if (u32 rc = Resolve(hApp, false, &t); rc != 0) return rc;
    if (data == nullptr || len > kSealMax || len % kBlock != 0) return kEpsFail;
    Bytes answer;
    if (u32 rc = Send(t.slot, WriteSealCommand(t.app, {data, len}), &answer); rc != 0) return rc;
    // Other processes learn of the new seal data through the token's event; its failure changes nothing here.
    XSlotSetParamEx(t.slot, kParamRaiseEvent, nullptr, 0, 0);
    return 0u;
  };
  return MapResult(run(), false);
}

QE_API u32 QeEPS_ReadESealData(void *hApp, u32 keyType, u32, u8 *out, u32 *outLen) {
  auto run = [&]() -> u32 {
    Target t;
    if (u32 rc = Resolve(hApp, false, &t); rc != 0) return rc;
    if (!KnownKeyType(keyType)) return EPS_ERR_KEY_TYPE;
    if (outLen == nullptr) return kEpsFail;
    Bytes answer;
    if (u32 rc = Send(t.slot, ReadSealCommand(t.app, keyType), &answer); rc != 0) return rc;
    if (out == nullptr) {
      *outLen = static_cast<u32>(answer.size());
      return 0u;
    }
    Bytes plain(answer.size() + kBlock);
    u32 plainLen = static_cast<u32>(plain.size());
    if (u32 rc = QePaddingRemove(answer.data(), static_cast<u32>(answer.size()), PADDING_PKCS5, kBlock, plain.data(),
                                 &plainLen);
        rc != 0)
      return rc;
    return QeGetReturnData(plain.data(), plainLen, out, outLen);
  };
  return MapResult(run(), false);
}

QE_API u32 QeEPS_Encrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey,
                         const u8 *keyValue, u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  return MapResult(
      Cipher(kEncrypt, hApp, keyType, algId, iv, ivLen, loadKey, keyValue, keyValueLen, data, dataLen, out, outLen),
      false);
}

QE_API u32 QeEPS_Decrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey,
                         const u8 *keyValue, u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  return MapResult(
      Cipher(kDecrypt, hApp, keyType, algId, iv, ivLen, loadKey, keyValue, keyValueLen, data, dataLen, out, outLen),
      false);
}

QE_API u32 QeEPS_Mac(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                     u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  auto run = [&]() -> u32 {
    Target t;
    if (u32 rc = Resolve(hApp, false, &t); rc != 0) return rc;
    if (!KnownKeyType(keyType)) return EPS_ERR_KEY_TYPE;
    if (outLen == nullptr || dataLen % kBlock != 0 || algId != kEpsSm4Cbc || iv == nullptr || ivLen == 0 ||
        ivLen > kMaxIv || dataLen > kMaxData || (dataLen != 0 && data == nullptr))
      return kEpsFail;
    if (loadKey != 0 && (keyValue == nullptr || keyValueLen != 16)) return kEpsFail;
    SlotHold hold(t.slot);
    if (hold.Result() != 0) return hold.Result();
    u16 keyRef = 0;
    if (u32 rc = LoadAndStart(t, Ins::StartMac, keyType, algId, {iv, ivLen}, loadKey, keyValue, &keyRef); rc != 0)
      return rc;
    Bytes answer;
    if (u32 rc = Send(t.slot, DataCommand(Ins::MacWhole, t.app, keyRef, {data, dataLen}), &answer); rc != 0)
      return rc;
    if (out == nullptr) {
      *outLen = static_cast<u32>(answer.size());
      return 0u;
    }
    return QeGetReturnData(answer.data(), static_cast<u32>(answer.size()), out, outLen);
  };
  return MapResult(run(), false);
}

QE_API u32 XSendApdu(u32 slotId, const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen) {
  return XSlotSendApduPlus(slotId, apdu, apduLen, response, responseLen, kSecureMode);
}

QE_API u32 EPS_ImportSymmKey(void *hContainer, u32 keyType, const void *wrappedKey) {
  return QeEPS_ImportSymmKey(hContainer, keyType, wrappedKey);
}
QE_API u32 EPS_WriteESealData(void *hApp, const u8 *data, u32 len) { return QeEPS_WriteESealData(hApp, data, len); }
QE_API u32 EPS_ReadESealData(void *hApp, u32 keyType, u32 unused, u8 *out, u32 *outLen) {
  return QeEPS_ReadESealData(hApp, keyType, unused, out, outLen);
}
QE_API u32 EPS_Encrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                       u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  return QeEPS_Encrypt(hApp, keyType, algId, iv, ivLen, loadKey, keyValue, keyValueLen, data, dataLen, out, outLen);
}
QE_API u32 EPS_Decrypt(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                       u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  return QeEPS_Decrypt(hApp, keyType, algId, iv, ivLen, loadKey, keyValue, keyValueLen, data, dataLen, out, outLen);
}
QE_API u32 EPS_Mac(void *hApp, u32 keyType, u32 algId, const u8 *iv, u32 ivLen, u32 loadKey, const u8 *keyValue,
                   u32 keyValueLen, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  return QeEPS_Mac(hApp, keyType, algId, iv, ivLen, loadKey, keyValue, keyValueLen, data, dataLen, out, outLen);
}

}  // extern "C"
