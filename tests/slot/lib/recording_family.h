// The family double of fake_family.h with the pass-through operations that record what the slot layer hands
// them (file ids, fingers, key lookups, time-outs, remote-authorisation requests, device signatures, key
// imports), for tests of slot operations and XSlot forwarders that only check, narrow and pass on. The token
// has nothing cached and reports the verification method the test sets.
#pragma once

#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "token/shared/slot_key_records.h"
#include "tests/slot/lib/fake_family.h"

namespace talv::slot_testing {

class RecordingFamily {
 public:
  // One call as the family saw it: the operation's name and its numeric arguments after the slot id.
  struct Call {
    const char *op;
    std::vector<u32> args;
    bool operator==(const Call &o) const { return std::string_view(op) == o.op && args == o.args; }
  };

  static RecordingFamily &Get() {
    static RecordingFamily family;
    return family;
  }
  // The verification method the token information reports (5: the token reads fingerprints), and the
  // answers of the next enveloped key imports (then 0).
  void SetConfirmKind(u32 kind) { confirmKind_ = kind; }
  void QueueEnvImportAnswer(u32 rc) {
    std::lock_guard lock(mutex_);
    envImportAnswers_.push_back(rc);
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  static u32 Fill(BlkTokenFunListTag *list) {
    if (u32 rc = FakeFamily::Fill(list); rc != 0) return rc;
    list->FileFind = [](u32, u32 fileId, u32 *handle) { *handle = fileId; return Note("FileFind", {fileId}); };
    list->SelectFile = [](u32, u32 fileId) { return Note("SelectFile", {fileId}); };
    list->Set2GSignTimeOut = [](u32, u32 seconds) { return Note("Set2GSignTimeOut", {seconds}); };
    list->FpEnum = [](u32, u32, u32, u8 *out, u32 *count) -> u32 {
      out[0] = 2;  // one finger enrolled: number 2
      *count = 1;
      return 0;
    };
    list->FpRegister = [](u32, u32 app, u32 type, u8 finger, u32 mode, const char *) {
      return Note("FpRegister", {app, type, finger, mode});
    };
    list->FpUnregister = [](u32, u32 app, u32 type, u8 finger) { return Note("FpUnregister", {app, type, finger}); };
    list->FpGetAlias = [](u32, u32 app, u32 type, u8 finger, char *out, u32 *len) -> u32 {
      out[0] = 'A';
      *len = 1;
      return Note("FpGetAlias", {app, type, finger});
    };
    list->FpEnumAlias = [](u32, u32 app, u32 type, BlkFpEnumInfoTag *out) -> u32 {
      out->bytes[8] = static_cast<u8>(type);
      return Note("FpEnumAlias", {app, type});
    };
    list->SKeyFind = [](u32, u32 app, u32 cnt, const BlkSKeyImportInfoTag *, u32 *keyId) -> u32 {
      *keyId = 0x77;
      return Note("SKeyFind", {app, cnt});
    };
    list->GetRemoteAuthParam = [](u32, u32 app, u32 type, u8 *data, u32 extra, u32 *len) -> u32 {
      data[0] = 0x5A;
      *len = 1;
      return Note("GetRemoteAuthParam", {app, type, extra});
    };
    static auto fakeGetInfo = list->GetInfo;
    list->GetInfo = [](u32 slot, BlkTokenInfoTag *info) -> u32 {
      if (u32 rc = fakeGetInfo(slot, info); rc != 0) return rc;
      info->confirmKind = Get().confirmKind_;
      return 0;
    };
    list->CachePinGet = [](u32, u32, u32, u32, u8 *) -> u32 { return 0xE060300D; };  // nothing cached
    list->FpVerify = [](u32, u32 app, u32 type, u32 attempts, u8 *, u32 *len) {
      *len = 0;
      return Note("FpVerify", {app, type, attempts});
    };
    list->CntEnvImportAsymKey = [](u32, u32 app, u32 cnt, u32 keySpec, u32, const void *, const void *) -> u32 {
      Note("CntEnvImportAsymKey", {app, cnt, keySpec});
      std::lock_guard lock(Get().mutex_);
      auto &answers = Get().envImportAnswers_;
      if (answers.empty()) return 0;
      const u32 rc = answers.front();
      answers.pop_front();
      return rc;
    };
    list->CntGetDevSignature = [](u32, u32 app, u32 cnt, u32 keySpec, void *) {
      return Note("CntGetDevSignature", {app, cnt, keySpec});
    };
    return 0;
  }

 private:
  static u32 Note(const char *op, std::vector<u32> args) {
    std::lock_guard lock(Get().mutex_);
    Get().calls_.push_back({op, std::move(args)});
    return 0;
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::deque<u32> envImportAnswers_;
  u32 confirmKind_ = 0;
};

}  // namespace talv::slot_testing
