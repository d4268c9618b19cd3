#pragma once
// Finding the customer's key through the vendors' key libraries, and the page's key operations on the library
// that found it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "app/core/bridge.h"
#include "app/core/key_library.h"
#include "app/core/key_operations.h"

namespace orvessa {

// Waits for the Karnelo probe's answer at most `bound`; true when it arrived in time.
using ProbeWait = std::function<bool(std::future<int>& answer, std::chrono::milliseconds bound)>;

// The real wait, on the calling thread.
bool waitForProbe(std::future<int>& answer, std::chrono::milliseconds bound);

inline constexpr std::chrono::milliseconds kKarneloProbeBound{500};

class LibraryKeyOperations : public KeyOperations {
 public:
  LibraryKeyOperations(std::filesystem::path resources, AppState& state, ProbeWait wait = waitForProbe)
      : resources_(std::move(resources)), state_(state), wait_(std::move(wait)) {}

  // GetKey: the first library in the order 2, 0, 1, 4, 3 that reports a key stays in use.
  int detect() override;
  int keytype() const override { return keytype_; }
  // getusertype: the user type the code's library reports (0 or 1), -1 when it cannot be asked.
  int userType(int code);

  void checkKey(Page& page, const std::string& params) override;
  void changePin(Page& page, const std::string& oldPin, const std::string& newPin) override;
  void changeLabel(Page& page, const std::string& newName, const std::string& pin) override;
  void keyInfo(Page& page, const std::string& params) override;

 private:
  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(keyLibraryFunction(library_, name));
  }
  // A yes-or-no function of the library in use, called through the type its library defines it with (bool for
  // KRN_TALV_Dll, int for the others; only the low byte counts). Empty when the library lacks it.
  template <typename... Args>
  std::optional<bool> yesOrNo(const char* name, Args... args) const {
    if (keytype_ == kKarnelo) {
      auto call = function<bool (*)(Args...)>(name);
      return call ? std::optional<bool>(call(args...)) : std::nullopt;
    }
    auto call = function<int (*)(Args...)>(name);
    return call ? std::optional<bool>((call(args...) & 0xFF) != 0) : std::nullopt;
  }
  // ChangePIN and SetTokenName: KRN_TALV_Dll takes its two texts as char*, the other libraries as const char*.
  // Each is called through the type its library defines, KRN_TALV_Dll's with copies that are wiped afterwards.
  // Empty when the library lacks the function.
  template <typename... Rest>
  std::optional<int> callWithTwoTexts(const char* name, const std::string& first, const std::string& second,
                                      Rest... rest) const {
    if (keytype_ != kKarnelo) {
      auto call = function<int (*)(const char*, const char*, Rest...)>(name);
      return call ? std::optional<int>(call(first.c_str(), second.c_str(), rest...)) : std::nullopt;
    }
    auto call = function<int (*)(char*, char*, Rest...)>(name);
    if (!call) return std::nullopt;
    std::string firstCopy = first, secondCopy = second;
    int result = call(firstCopy.data(), secondCopy.data(), rest...);
    wipeText(firstCopy);
    wipeText(secondCopy);
    return result;
  }
  static void wipeText(std::string& text);
  void* load(int code);
  // Karnelo's GetKeyType on a probe thread of its own, waited for at most half a second.
  int probeKarnelo(const std::filesystem::path& file);
  void keyCertificate(Page& page);

  std::filesystem::path resources_;
  AppState& state_;
  ProbeWait wait_;
  void* library_ = nullptr;  // the library in use
  int keytype_ = kNoKey;
};

// getkeyinfo's number: read as atoi reads (leading blanks, a sign, digits; no digits read as 0).
long keyInfoNumber(const std::string& params);

}  // namespace orvessa
