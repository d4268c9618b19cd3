// A UI back end for tests: it answers each request kind as scripted (result word and out fields at their
// byte offsets), records every request it is shown, reports the view "open" a scripted number of waits and
// then "closed", and runs a modal request's callback as a view would.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token/shared/ui_backend.h"
#include "token/shared/ui_request.h"

namespace talv::ui_testing {

// What the user does with one request kind.
struct UiAnswer {
  u32 result = UI_RESULT_DONE;  // the result word
  std::string first;            // PIN (kinds 1, 2, 12), old PIN (5, 6), administrator PIN (7), label (8), choice (9)
  std::string second;           // new PIN (5, 6, 7), the user PIN of kind 8
  u32 button = 1;               // kind 3
  std::vector<u8> data;         // kind 12
  u32 dataLen = 0xFFFFFFFF;     // kind 12 length word; all ones: data.size()
};

// The user answers with texts (and the result word); the user picks a prompt's button.
inline UiAnswer Answered(std::string first, std::string second = {}, u32 result = UI_RESULT_DONE) {
  UiAnswer a;
  a.first = std::move(first);
  a.second = std::move(second);
  a.result = result;
  return a;
}
inline UiAnswer PromptButton(u32 button) {
  UiAnswer a;
  a.button = button;
  return a;
}

// One request as the back end saw it.
struct UiSeen {
  std::string call;  // "prepare", "show", "modal", "update", "wait", "end"
  BlkUiRequestTag request;
};

class ScriptedUiBackend final : public qe::ui::UiBackend {
 public:
  ScriptedUiBackend() : previous_(qe::ui::InstallUiBackend(this)) {}
  ~ScriptedUiBackend() override { qe::ui::InstallUiBackend(previous_ == this ? nullptr : previous_); }
  ScriptedUiBackend(const ScriptedUiBackend &) = delete;
  ScriptedUiBackend &operator=(const ScriptedUiBackend &) = delete;

  // The answer to every request of a kind (after the queued ones).
  void Answer(u32 kind, UiAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[kind] = std::move(answer);
  }
  // Answers to the next requests of a kind, one each, before the standing answer.
  void Queue(u32 kind, UiAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_[kind].push_back(std::move(answer));
  }
  // The view reports "open" to this many waits of each request, then "closed".
  void SetOpenWaits(u32 n) { openWaits_ = n; }
  // Called at every wait with the number of waits so far (1 at the first).
  void OnWait(std::function<void(u32)> hook) { onWait_ = std::move(hook); }
  void FailPrepare(bool fail) { failPrepare_ = fail; }
  void FailShow(bool fail) { failShow_ = fail; }
  void FailEnd(bool fail) { failEnd_ = fail; }

  std::vector<UiSeen> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The requests shown, once each (a modal one is shown and then run), in order.
  std::vector<BlkUiRequestTag> Shown() {
    std::vector<BlkUiRequestTag> shown;
    for (const UiSeen &s : Seen())
      if ((s.call == "show" && s.request.uiMode != 1) || s.call == "modal") shown.push_back(s.request);
    return shown;
  }
  u32 Inits() const { return inits_; }
  // What the last start was given: the product code and the UI module text ("" for none).
  u32 InitProduct() const { return initProduct_; }
  const std::string &InitText() const { return initText_; }
  u32 Waits() const { return waits_; }

  u32 Init(u32 productCode, const char *moduleText) override {
    ++inits_;
    initProduct_ = productCode;
    initText_ = moduleText != nullptr ? moduleText : "";
    return 0;
  }
  u32 Final() override { return 0; }
  u32 Prepare(void *request) override {
    Record("prepare", request);
    waits_ = 0;
    return failPrepare_ ? 1 : 0;
  }
  u32 ShowAsync(void *request) override {
    Record("show", request);
    if (failShow_) return 1;
    auto *r = static_cast<BlkUiRequestTag *>(request);
    // A tip shows without an answer; a dialog shown without waiting answers at once.
    const u32 kind = r->kind - 0x10000;
    if (r->uiMode != 1 && kind != UI_KIND_CONFIRM_TIP && kind != UI_KIND_WAITING_TIP) Fill(r);
    return 0;
  }
  u32 Update(void *request) override {
    Record("update", request);
    return 0;
  }
  u32 RunModal(void *request, PFN_UiModalCallback callback, void *context, u32 *result) override {
    Record("modal", request);
    waits_ = 0;
    Fill(static_cast<BlkUiRequestTag *>(request));
    if (callback != nullptr) *result = callback(context);
    return 0;
  }
  u32 Wait(void *request, u32) override {
    const u32 n = ++waits_;
    if (onWait_) onWait_(n);
    (void)request;
    return n <= openWaits_ ? 0 : 1;
  }
  u32 End(void *request) override {
    Record("end", request);
    return failEnd_ ? 1 : 0;
  }

 private:
  void Record(const char *call, const void *request) {
    std::lock_guard lock(mutex_);
    UiSeen s{call, {}};
    std::memcpy(&s.request, request, sizeof s.request);
    seen_.push_back(s);
  }
  static void Put(BlkUiRequestTag *r, u32 offset, const std::string &text, size_t field) {
    std::memcpy(reinterpret_cast<u8 *>(r) + offset, text.data(), std::min(text.size(), field));
    SetUiField(r, static_cast<u32>(offset + field), static_cast<u32>(text.size()));
  }
  void Fill(BlkUiRequestTag *r) {
    UiAnswer a;
    {
      std::lock_guard lock(mutex_);
      auto &queue = queued_[r->kind - 0x10000];
      auto it = answers_.find(r->kind - 0x10000);
      if (!queue.empty()) {
        a = queue.front();
        queue.erase(queue.begin());
      } else if (it != answers_.end()) {
        a = it->second;
      } else {
        return;
      }
    }
    using namespace ui_offset;
    switch (r->kind - 0x10000) {
      case UI_KIND_GET_PIN:
      case UI_KIND_GET_PIN_CONFIRM: Put(r, kPin, a.first, 33); break;
      case UI_KIND_SHOW_PROMPT: SetUiField(r, kPromptButton, a.button); break;
      case UI_KIND_GET_CHANGE_PIN:
      case UI_KIND_GET_FIRST_CHANGE_PIN:
        Put(r, kChangeOld, a.first, 33);
        Put(r, kChangeNew, a.second, 33);
        break;
      case UI_KIND_GET_UNBLOCK_PIN:
        Put(r, kUnblockAdmin, a.first, 33);
        Put(r, kUnblockNew, a.second, 33);
        break;
      case UI_KIND_GET_CHANGE_LABEL:
        Put(r, kLabel, a.first, 65);
        if (!a.second.empty()) Put(r, kLabelPin, a.second, 33);
        break;
      case UI_KIND_GET_SEL_TOKEN:
        std::memcpy(reinterpret_cast<u8 *>(r) + kTokenChoice, a.first.data(), std::min<size_t>(a.first.size(), 260));
        break;
      case UI_KIND_GET_REMOTE_UNBLOCK_PIN:
        std::memcpy(reinterpret_cast<u8 *>(r) + kRemoteData, a.data.data(), std::min<size_t>(a.data.size(), 2048));
        SetUiField(r, kRemoteDataLen, a.dataLen == 0xFFFFFFFF ? static_cast<u32>(a.data.size()) : a.dataLen);
        Put(r, kRemotePin, a.first, 33);
        break;
      default: break;
    }
    __atomic_store_n(&r->result, a.result, __ATOMIC_RELEASE);
  }

  std::mutex mutex_;
  std::map<u32, UiAnswer> answers_;
  std::map<u32, std::vector<UiAnswer>> queued_;
  std::vector<UiSeen> seen_;
  std::function<void(u32)> onWait_;
  u32 openWaits_ = 20;
  u32 inits_ = 0, initProduct_ = 0;
  std::string initText_;
  u32 waits_ = 0;
  bool failPrepare_ = false, failShow_ = false, failEnd_ = false;
  qe::ui::UiBackend *previous_;
};

}  // namespace talv::ui_testing
