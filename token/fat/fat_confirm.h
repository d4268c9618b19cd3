// The confirmation on the token: an operation that the card makes wait for its user's button shows a tip
// (the slot layer's UI request layer) and polls the token until the user pressed, refused, or the wait ran
// out. One object per confirming operation; the tip is ended on every path.
#pragma once

#include "common/runtime/qe_types.h"
#include "token/common/token_records.h"

namespace qe::fat {

constexpr u32 kConfirmTipSize = 3104;

class TokenConfirmation {
 public:
  TokenConfirmation(u32 slot, u32 app, u32 tipKind);
  ~TokenConfirmation();
  TokenConfirmation(const TokenConfirmation &) = delete;
  TokenConfirmation &operator=(const TokenConfirmation &) = delete;

  // Time-out and enabled flag of a confirmation kind from hook [17] (empty hook 0xE0600003), into the tip.
  u32 AskHook(u32 confirmKind);
  // The merged configuration's confirm mode into the tip and the UI configuration of the operation.
  u32 LoadConfiguration();
  // A UI configuration of the caller's instead of the merged configuration's.
  void SetUiConfig(const BlkUiConfigTag &ui) { ui_ = ui, haveUi_ = true; }
  // Prepares the tip once (0xE060300A when the UI layer cannot).
  u32 Prepare();
  // After the card command went out: the deadline, when there is a time-out.
  void StartDeadline();
  // The card asks for the button: shows the tip and polls the token; the answer of the wait.
  u32 Wait(u8 *out = nullptr, u32 *outLen = nullptr);
  // Shows the prepared tip without waiting (0xE060300A when the UI layer cannot).
  u32 Show();
  // Ends the tip (again harmless).
  void End();
  // The prepared tip's UI request (null in no-UI mode).
  void *Request() const { return request_; }
  void Put(u32 offset, u32 value);
  void PutBytes(u32 offset, const void *data, u32 len);

  void SetKind(u32 kind) { Put(0, kind); }
  void SetRetries(u32 retries) { Put(12, retries); }
  void SetEnabled(u32 enabled) { Put(4, enabled); }
  u32 TimeoutSeconds() const { return timeoutSeconds_; }
  u32 Enabled() const { return enabled_; }
  bool Prepared() const { return prepared_; }
  const u8 *Tip() const { return tip_; }

 private:

  u32 slot_, app_;
  u8 tip_[kConfirmTipSize] = {};
  BlkUiConfigTag ui_{};
  bool haveUi_ = false;
  void *request_ = nullptr;
  bool prepared_ = false;
  u32 timeoutSeconds_ = 0, enabled_ = 0;
};

// One look at a token that waits for its button: *again = 1 while it still waits, *renewed when the token
// asked for a renewed deadline. Device errors are passed through (a pulled token is not a cancel).
u32 PollKeyPress(u32 slot, u8 *out, u32 *outLen, u32 *again, bool *renewed);

// 0xE0616FF8 (refused on the token) as the operations return it.
u32 MapRefusal(u32 rc);

inline bool IsCardStatus(u32 rc, u16 sw) { return rc == (0xE0610000u | sw); }

}  // namespace qe::fat
