// A scripted token-operations object for the facade and export tests. The test keeps the shared state;
// the facade owns the object.
#pragma once

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vemora/facade/token_operations.h"

namespace vemora::testing {

// The test owns this script and the fake keeps a reference to it, so the script must outlive the
// fake. Settings are read at the moment of each call, which lets a test change an answer between
// two exports without making the facade again.
struct TokenScript {
  bool listed = true;
  int connectResult = VM_OK;
  std::string label = "My key";
  std::string serial = "0123456789ABCDEF";
  std::vector<ByteString> records;  // container records 0..7 (missing ones fail)
  std::vector<int> pinTries = {10};  // answers of getPinRetries in turn (last one repeats); < 0: that error
  int verifyResult = VM_OK;
  int changeResult = VM_OK;
  std::string correctPin = "12345678";
  bool service = true;
  int keyType = 1;
  std::function<void()> onEnumerate;  // runs inside enumDevices (to hold an export busy)
  std::function<int()> onKeyType;     // replaces keyType when set

  // What happened.
  std::vector<std::string> calls;
  std::string writtenLabel;
  bool session = false;
  size_t triesAsked = 0;
  // Guards calls in record() and count(), since an export may run on another thread than the test.
  // The other fields are read and written without it.
  std::mutex mutex;
  void record(const std::string &call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  size_t count(const std::string &call) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto &c : calls) n += c == call;
    return n;
  }
};

class FakeTokenOperations : public TokenOperations {
 public:
  explicit FakeTokenOperations(TokenScript &script) : s_(script) {}
  bool enumDevices(ByteString &names, int *count) override {
    s_.record("enum");
    // The call is recorded before the hook runs, so a test that blocks in the hook can already see
    // "enum" in the list.
    if (s_.onEnumerate) s_.onEnumerate();
    if (!s_.listed) return false;
    // The length is given because the names end in a zero byte: six characters plus the zero make
    // 7. A text constructor would stop at the zero and lose it.
    names = ByteString(reinterpret_cast<const u8 *>("VEMO-A\0"), 7);
    *count = 1;
    return true;
  }
  int connect(const ByteString &, u64 *handle) override {
    s_.record("connect");
    // A refused connect opens no session and leaves the handle as it was.
    if (s_.connectResult == VM_OK) s_.session = true, *handle = 12;
    return s_.connectResult;
  }
  // Leaves the session flag alone; clearSession() is what makes checkSession() fail again.
  int disconnect() override {
    s_.record("disconnect");
    return VM_OK;
  }
  void clearSession() override { s_.session = false; }
  int checkSession() override { return s_.session ? VM_OK : VM_ERR_NO_SESSION; }
  int getSerialNumber(std::string &serial) override {
    serial = s_.serial;
    return VM_OK;
  }
  int readLabel(char *label) override {
    // Copies without a room check, so the caller's buffer must hold the label and one zero byte
    // more.
    std::memcpy(label, s_.label.data(), s_.label.size());
    label[s_.label.size()] = 0;
    return VM_OK;
  }
  int writeLabel(const char *label) override {
    s_.record("write-label");
    s_.writtenLabel = label;
    return VM_OK;
  }
  int readContainerRecord(int n, ByteString &record) override {
    if (n >= static_cast<int>(s_.records.size())) return 0x6A82;
    record = s_.records[static_cast<size_t>(n)];
    return VM_OK;
  }
  int readCertificate(int keyNumber, ByteString &der) override {
    s_.record("cert-" + std::to_string(keyNumber));
    der = ByteString("\x30\x03\x02\x01\x01");
    return VM_OK;
  }
  int getPinRetries(int *tries) override {
    // With {10, 9} the answers are 10, 9, 9 and so on. The list must not be empty, because the
    // last index is size() - 1.
    size_t i = s_.triesAsked < s_.pinTries.size() ? s_.triesAsked : s_.pinTries.size() - 1;
    ++s_.triesAsked;
    int answer = s_.pinTries[i];
    // An entry of -5 is returned as error 5, and tries keeps its value.
    if (answer < 0) return -answer;
    *tries = answer;
    return VM_OK;
  }
  int verifyPin(const ByteString &pin) override {
    s_.record("verify");
    // The right PIN passes whatever verifyResult says. A wrong one passes too while verifyResult
    // is VM_OK, so a test of a refused PIN has to set it.
    return pin == s_.correctPin.c_str() ? VM_OK : s_.verifyResult;
  }
  // Both PINs are ignored and correctPin stays the same, even when the change is reported as done.
  int changePin(const ByteString &, const ByteString &) override {
    s_.record("change");
    return s_.changeResult;
  }
  bool judgeExistService() override { return s_.service; }
  int deviceKeyType() override { return s_.onKeyType ? s_.onKeyType() : s_.keyType; }

 private:
  TokenScript &s_;
};

}  // namespace vemora::testing
