// Fake of the outside PIN-pad library. The key library loads and unloads it for every wait, so it keeps
// nothing in memory: its script comes from $FAKE_PINPAD_SCRIPT and every call is appended to
// $FAKE_PINPAD_LOG. A wait calls the call-back with state 1 without pausing until it answers anything but
// "go on waiting" (0xA0112002), and returns that answer; after `limit` call-backs (script line
// "limit <n>", default 100000) it gives up with 0xE011FFFF.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr uint32_t kKeepWaiting = 0xA0112002;
constexpr uint32_t kGaveUp = 0xE011FFFF;

uint32_t Limit() {
  uint32_t limit = 100000;
  if (const char* path = std::getenv("FAKE_PINPAD_SCRIPT")) {
    std::ifstream script(path);
    std::string word;
    while (script >> word)
      if (word == "limit") script >> limit;
  }
  return limit;
}

void Log(const std::string& line) {
  if (const char* path = std::getenv("FAKE_PINPAD_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

extern "C" {

typedef uint32_t (*Callback)(intptr_t context, const uint8_t* state);

__attribute__((visibility("default"))) uint32_t Pinpad_CreateKeyEx(intptr_t socket, Callback callback,
                                                                   intptr_t, uint8_t* params, uint32_t waitCode) {
  const uint32_t limit = Limit();
  uint32_t calls = 0, result = kGaveUp;
  const uint8_t state[4] = {1, 0, 0, 0};
  while (calls < limit) {
    ++calls;
    result = callback(socket, state);
    if (result != kKeepWaiting) break;
  }
  if (calls == limit && result == kKeepWaiting) result = kGaveUp;
  char line[160];
  std::snprintf(line, sizeof line, "CreateKeyEx wait=%u operation=%u slot=%u count=%u calls=%u result=%08X",
                waitCode, Le32(params + 24), Le32(params + 33), params[171], calls, result);
  Log(line);
  return result;
}

// An on-key PIN entry: state 3 (the entry shows), then, when the script has a line "entry <byte>", state 2
// with that result byte, then state 1 until the call-back answers anything but "go on waiting".
__attribute__((visibility("default"))) uint32_t Pinpad_Indicator(intptr_t handle, Callback callback, intptr_t,
                                                                 uint8_t* params) {
  int entry = -1;
  if (const char* path = std::getenv("FAKE_PINPAD_SCRIPT")) {
    std::ifstream script(path);
    std::string word;
    while (script >> word)
      if (word == "entry") script >> entry;
  }
  uint32_t result = callback == nullptr ? kGaveUp : callback(handle, std::array<uint8_t, 4>{3, 0, 0, 0}.data());
  if (callback != nullptr && entry >= 0)
    result = callback(handle, std::array<uint8_t, 4>{2, 0, 0, static_cast<uint8_t>(entry)}.data());
  const uint32_t limit = Limit();
  uint32_t calls = 0;
  while (callback != nullptr && result == kKeepWaiting && calls++ < limit)
    result = callback(handle, std::array<uint8_t, 4>{1, 0, 0, 0}.data());
  if (result == kKeepWaiting) result = kGaveUp;
  char line[120];
  std::snprintf(line, sizeof line, "Indicator wait=%u entry=%d result=%08X", Le32(params + 20), entry, result);
  Log(line);
  return result;
}

__attribute__((visibility("default"))) uint32_t Pinpad_ShowDialog(uint32_t dialog, uint32_t) {
  Log("ShowDialog " + std::to_string(dialog));
  return 0;
}

__attribute__((visibility("default"))) uint32_t Pinpad_Param() { return 0; }
__attribute__((visibility("default"))) uint32_t Pinpad_VerifyData() { return 0; }

}
