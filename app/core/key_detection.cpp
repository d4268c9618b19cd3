/*
 * Loads the vendor libraries in table order until one reports a key, then answers the page's key
 * requests by evaluating script calls in it. Detection leaves its result in library_ and keytype_,
 * which the later operations use to look up functions and pick the calling convention, so it has
 * to run before them. A function that the library lacks mostly ends in silence towards the page.
 * Karnelo's GetKeyType runs on a separate thread with a bounded wait.
 */
#include "app/core/key_detection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/crypto.h>

#include "app/core/diagnostics.h"
#include "app/core/js_text.h"
#include "app/core/key_library.h"

namespace orvessa {
namespace {

constexpr size_t kTextRoom = 256;
constexpr size_t kVersionRoom = 64;

// A library may fill its buffer without a terminating NUL; never read past the buffer.
std::string textOf(const char* buffer, size_t room) { return toValidUtf8({buffer, strnlen(buffer, room)}); }

std::string keyInfoCall(const std::string& id, const std::string& value) {
  return "set_keyinfo(" + jsQuoted(id) + "," + jsQuoted(value) + ")";
}

}  // namespace

bool waitForProbe(std::future<int>& answer, std::chrono::milliseconds bound) {
  return answer.wait_for(bound) == std::future_status::ready;
}

// strtol reports overflow only through errno and never clears it, hence the reset. An out-of-range
// number becomes -1, which matches no case in keyInfo, while text without digits gives 0 and so
// asks for the key's name.
long keyInfoNumber(const std::string& params) {
  errno = 0;
  long value = std::strtol(params.c_str(), nullptr, 10);
  return errno == ERANGE ? -1 : value;
}

void* LibraryKeyOperations::load(int code) {
  const KeyVendor* vendor = keyVendor(code);
  return vendor ? openKeyLibrary(resources_ / vendor->file) : nullptr;
}

int LibraryKeyOperations::probeKarnelo(const std::filesystem::path& file) {
  // The probe holds a load of its own, so the library stays mapped while a late call is still inside it.
  auto answer = std::make_shared<std::promise<int>>();
  // A future taken from a promise does not block in its destructor, unlike one from std::async, so
  // a timed-out probe really lets the caller go on. The thread's share of the promise keeps it
  // alive for a late set_value.
  std::future<int> result = answer->get_future();
  std::thread([answer, file] {
    void* library = openKeyLibrary(file);
    auto getKeyType = reinterpret_cast<GetKeyTypeFunction>(keyLibraryFunction(library, "GetKeyType"));
    answer->set_value(getKeyType ? getKeyType() : kNoKey);
    closeKeyLibrary(library);
  }).detach();
  // Only an answer within the bound counts; a late one goes to this detection's promise and is dropped.
  return wait_(result, kKarneloProbeBound) ? result.get() : kNoKey;
}

int LibraryKeyOperations::detect() {
  for (const KeyVendor& vendor : kKeyVendors) {
    void* library = load(vendor.code);
    if (!library) continue;
    // Set before the key is known, because function() looks names up in library_.
    library_ = library;
    int answer = kNoKey;
    if (vendor.code == kKarnelo) {
      answer = probeKarnelo(resources_ / vendor.file);
    } else if (auto getKeyType = function<GetKeyTypeFunction>("GetKeyType")) {
      answer = getKeyType();
    }
    if (isKeyPresent(answer)) {
      std::printf("key detection: %s key found\n", vendor.displayName);
      keytype_ = vendor.code;
      return keytype_;
    }
  }
  std::printf("key detection: no key\n");
  // The loop leaves the last library that loaded here, so a run without a key must clear it.
  library_ = nullptr;
  keytype_ = kNoKey;
  return keytype_;
}

// Replaces the library in use but leaves keytype_ alone; if the load fails, no library is in use
// afterwards.
int LibraryKeyOperations::userType(int code) {
  library_ = nullptr;
  void* library = load(code);
  if (!library) return kNoKey;
  library_ = library;
  // Karnelo's answer is waited for with the same bound as in detection: it must not hold the window.
  if (code == kKarnelo) return probeKarnelo(resources_ / keyVendor(code)->file);
  auto getKeyType = function<GetKeyTypeFunction>("GetKeyType");
  return getKeyType ? getKeyType() : kNoKey;
}

void LibraryKeyOperations::checkKey(Page& page, const std::string& params) {
  // Saved first, since detect() overwrites keytype_. If 2 was found before and nothing now, the
  // page gets set_key("-1"); an unchanged result sends no set_key.
  state_.lastKeytype = keytype_;
  int found = detect();
  if (found != state_.lastKeytype) page.evaluate("set_key(\"" + std::to_string(found) + "\")");
  if (params == "1") page.evaluate("js_cycle_check_key()");
}

// OPENSSL_cleanse is not optimised away, as a plain memset on a string about to be destroyed may
// be.
void LibraryKeyOperations::wipeText(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

void LibraryKeyOperations::changePin(Page& page, const std::string& oldPin, const std::string& newPin) {
  int triesLeft = 0;
  std::optional<int> result = callWithTwoTexts("ChangePIN", oldPin, newPin, &triesLeft);
  if (!result) return;
  page.evaluate(*result == 0 ? "alert('修改成功！')" : "alert('修改失败！')");
}

void LibraryKeyOperations::changeLabel(Page& page, const std::string& newName, const std::string& pin) {
  std::optional<int> result = callWithTwoTexts("SetTokenName", newName, pin);
  if (!result) return;
  page.evaluate(*result == 0 ? "alert('修改成功！')" : "alert('修改失败！')");
}

void LibraryKeyOperations::keyInfo(Page& page, const std::string& params) {
  // Closing and detecting again makes the answer reflect the key present now. With no library in
  // use, no detection is started and the page gets no answer.
  if (library_) {
    closeKeyLibrary(library_);
    library_ = nullptr;
    detect();
  }
  if (!library_ || keytype_ == kNoKey) return;
  switch (keyInfoNumber(params)) {
    case 0: {
      int code = keytype_;
      int user = userType(code);
      // A user type other than 0 or 1 adds no word: Karnelo with type 1 shows as "Karnelo企业key",
      // with -1 as "Karnelokey".
      const char* kind = user == 0 ? "个人" : user == 1 ? "企业" : "";
      page.evaluate(keyInfoCall(params, std::string(keyVendor(code)->displayName) + kind + "key"));
      break;
    }
    case 1:
      if (auto getTokenName = function<GetTokenNameFunction>("GetTokenName")) {
        char label[kTextRoom] = {};
        if (getTokenName(label) == 0 && label[0] != '\0') page.evaluate(keyInfoCall(params, textOf(label, kTextRoom)));
      }
      break;
    case 2:
      if (auto getCertCount = function<GetCertCountFunction>("GetCertCount")) {
        page.evaluate(keyInfoCall(params, std::to_string(getCertCount())));
      }
      break;
    case 3:
      keyCertificate(page);
      break;
    case 7:
      if (std::optional<bool> running = yesOrNo("JudgeServiceState")) {
        page.evaluate(keyInfoCall(params, *running ? "1" : "0"));
      }
      break;
    case 8: {
      char version[kVersionRoom] = {};
      if (yesOrNo("DriversInstalled", version).value_or(false)) {
        page.evaluate(keyInfoCall(params, textOf(version, kVersionRoom)));
      }
      break;
    }
    default:
      break;
  }
}

void LibraryKeyOperations::keyCertificate(Page& page) {
  char issuer[kTextRoom] = {}, subject[kTextRoom] = {}, serial[kTextRoom] = {};
  char notBefore[kTextRoom] = {}, notAfter[kTextRoom] = {};
  // The literal 0 and the arrays deduce to int and char*, which must match GetCertInfo's
  // parameters because the function pointer type is built from them.
  if (!yesOrNo("GetCertInfo", 0, issuer, subject, serial, notBefore, notAfter).value_or(false)) return;
  // One request for 3 yields four answers under fixed ids, with the serial number itself under
  // "3".
  page.evaluate(keyInfoCall("4", textOf(issuer, kTextRoom)));
  page.evaluate(keyInfoCall("5", textOf(subject, kTextRoom)));
  page.evaluate(keyInfoCall("3", textOf(serial, kTextRoom)));
  page.evaluate(keyInfoCall("6", textOf(notBefore, kTextRoom) + "-" + textOf(notAfter, kTextRoom)));
}

}  // namespace orvessa
