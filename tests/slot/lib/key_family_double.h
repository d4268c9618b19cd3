// A card family double for the error paths of the key, hashing, session-key and parameter operations: on top
// of FakeFamily it records what the slot layer asked and answers scripted results. Every entry checks that it
// runs inside a transaction on its slot (the slot record's nesting count), as the raw channel must too.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "token/shared/slot_key_records.h"
#include "tests/slot/lib/fake_family.h"
#include "token/driver/drv_api.h"

namespace talv::slot_testing {

class KeyFamilyDouble {
 public:
  static KeyFamilyDouble &Get() {
    static KeyFamilyDouble d;
    return d;
  }
  void Reset() { *this = KeyFamilyDouble(); }

  // What the slot layer asked.
  std::vector<u32> hashUpdates;         // lengths handed to HashUpdate
  std::vector<u32> hashFinals;          // lengths handed to HashFinal
  std::vector<std::vector<u8>> apdus;   // raw APDUs in order
  u32 resets = 0, infoExCalls = 0, outsideTransaction = 0;
  std::vector<u8> fingers;              // enrolled fingers of kind 6
  std::vector<std::pair<u32, u32>> fpCalls;  // (register 1 / unregister 2, finger)
  std::vector<BlkSKeyImportInfoTag> imports;
  std::vector<std::vector<u8>> importData;
  std::vector<std::pair<u32, std::vector<u8>>> setParams;  // (id, first 12 bytes)
  u32 finalAnswerLen = 16, finals = 0;
  u32 lastKeyId = 0, lastOwnerApp = 0, lastOwnerCnt = 0;
  u32 decryptCalls = 0;
  u32 remoteInits = 0;
  BlkAsymKeyTag pubKey{2, 32, {}};      // what CntReadPubKey answers

  static u32 Fill(BlkTokenFunListTag *list) {
    FakeFamily::Fill(list);
    list->HashInit = [](u32 slot, u32, const u8 *, u32) { return Inside(slot); };
    list->HashUpdate = [](u32 slot, u32, const u8 *, u32 len, void *, void *) {
      Get().hashUpdates.push_back(len);
      return Inside(slot);
    };
    list->HashFinal = [](u32 slot, u32, const u8 *, u32 len, u8 *out, u32 *outLen) {
      Get().hashFinals.push_back(len);
      std::memset(out, 0xA5, 32);
      *outLen = 32;
      return Inside(slot);
    };
    list->SendApdu = [](u32 slot, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
      Get().apdus.emplace_back(apdu, apdu + len);
      if (resp != nullptr && respLen != nullptr) {
        const u8 answer[] = {0x12, 0x34, 0x90, 0x00};
        std::memcpy(resp, answer, sizeof answer);
        *respLen = sizeof answer;
      }
      return Inside(slot);
    };
    list->Reset = [](u32 slot, u8 *atr, u32 *len) {
      ++Get().resets;
      const u8 answer[] = {0x3B, 0x9F, 0x95, 0x81};
      std::memcpy(atr, answer, sizeof answer);
      *len = sizeof answer;
      return Inside(slot);
    };
    list->GetInfoEx = [](u32 slot, u8 *out) {
      ++Get().infoExCalls;
      std::memset(out, 0x11, 512);
      return Inside(slot);
    };
    list->FpEnum = [](u32 slot, u32, u32, u8 *out, u32 *len) {
      const auto &f = Get().fingers;
      if (*len < f.size()) return 0xE0600005u;
      if (!f.empty()) std::memcpy(out, f.data(), f.size());
      *len = static_cast<u32>(f.size());
      return Inside(slot);
    };
    list->FpRegister = [](u32 slot, u32, u32, u8 finger, u32, const char *) {
      Get().fpCalls.emplace_back(1, finger);
      Get().fingers.push_back(finger);
      return Inside(slot);
    };
    list->FpUnregister = [](u32 slot, u32, u32, u8 finger) {
      Get().fpCalls.emplace_back(2, finger);
      return Inside(slot);
    };
    list->FpGetAlias = [](u32 slot, u32, u32, u8, char *out, u32 *len) {
      std::strcpy(out, "left thumb");
      *len = 11;
      return Inside(slot);
    };
    list->SKeyImport = [](u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, const u8 *data, u32 len,
                          u32 *keyId) {
      Get().imports.push_back(*info);
      Get().importData.emplace_back(data, data + len);
      Get().lastOwnerApp = app, Get().lastOwnerCnt = cnt;
      *keyId = 7;
      return Inside(slot);
    };
    list->CntDec = [](u32 slot, u32, u32, u32, u32, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
      ++Get().decryptCalls;
      // The "decrypted" key: the last 16 bytes of the input.
      if (inLen < 16 || *outLen < 16) return 0xE0603004u;
      std::memcpy(out, in + inLen - 16, 16);
      *outLen = 16;
      return Inside(slot);
    };
    list->CntReadPubKey = [](u32 slot, u32, u32, u32, BlkAsymKeyTag *key) {
      *key = Get().pubKey;
      return Inside(slot);
    };
    list->SKeyOperationFinal = [](u32 slot, u32, u32, u32 keyId, u8 *out, u32 *outLen) {
      Get().lastKeyId = keyId;
      if (out == nullptr) {
        *outLen = Get().finalAnswerLen;
        return Inside(slot);
      }
      ++Get().finals;
      std::memset(out, 0x5C, Get().finalAnswerLen);
      *outLen = Get().finalAnswerLen;
      return Inside(slot);
    };
    list->SKeyOperationUpdate = [](u32 slot, u32, u32, u32, const u8 *, u32, u8 *, u32 *) {
      ADD_FAILURE() << "an empty update reached the family";
      return Inside(slot);
    };
    list->SKeyCreate = [](u32 slot, u32, u32, u32, u32, const BlkAsymKeyTag *, u8 *, u32 *, u32 *keyId) {
      *keyId = 9;
      return Inside(slot);
    };
    list->InitRemote = [](u32 slot, const BlkRemoteAuthParamTag *, const void *, u8 *, u32 *) {
      ++Get().remoteInits;
      return Inside(slot);
    };
    list->CachePinClrEx = [](u32 slot, u32, u32) { return Inside(slot); };
    list->SetParamEx = [](u32 slot, u32 id, const void *data) {
      const auto *bytes = static_cast<const u8 *>(data);
      Get().setParams.emplace_back(id, std::vector<u8>(bytes, bytes + 12));
      return Inside(slot);
    };
    return 0;
  }

 private:
  // 0 inside a transaction on the slot, else counted and answered with a failure.
  static u32 Inside(u32 slot) {
    void *p = nullptr;
    u32 len = 0;
    if (DrvGet(slot, DRV_PARAM_SLOT_RECORD, &p, &len) == 0 && p != nullptr &&
        static_cast<BlkSlotRecordTag *>(p)->nesting > 0)
      return 0;
    ++Get().outsideTransaction;
    return 0xE0609999u;
  }
};

}  // namespace talv::slot_testing
