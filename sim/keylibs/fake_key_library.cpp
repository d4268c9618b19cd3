// A fake vendor key library. Every answer comes from the script file $TALV_FAKE_KEYS/key-<code>.conf, read
// afresh at each call ("name=value" lines):
//   keytype=0            GetKeyType's result (no file: -1)
//   hang=1               GetKeyType waits until key-<code>.release exists (at most 10 s)
//   label=...            label_result=0     GetTokenName
//   cert_count=2                            GetCertCount
//   cert=issuer|subject|serial|from|to      GetCertInfo (true when present)
//   service=1                               JudgeServiceState
//   driver=1.2.3                            DriversInstalled (true when present)
//   pin_result=0  name_result=0             ChangePIN, SetTokenName
// Calls that change the key are appended to key-<code>.calls, so tests can see what arrived.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// The yes-or-no functions (GetCertInfo, JudgeServiceState, DriversInstalled) return bool in KRN_TALV_Dll and
// int in the other libraries, and KRN_TALV_Dll takes the texts of ChangePIN and SetTokenName as char*; each fake
// is defined as its vendor's library is.
#if FAKE_KEY_CODE == 3
using YesOrNo = bool;
using InText = char*;
#else
using YesOrNo = int;
using InText = const char*;
#endif

namespace {

std::string scriptPath(const char* suffix) {
  const char* folder = std::getenv("TALV_FAKE_KEYS");
  if (!folder) return {};
  return std::string(folder) + "/key-" + std::to_string(FAKE_KEY_CODE) + suffix;
}

std::map<std::string, std::string> script() {
  std::map<std::string, std::string> values;
  std::ifstream in(scriptPath(".conf"));
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

int number(const std::map<std::string, std::string>& values, const char* name, int otherwise) {
  auto it = values.find(name);
  return it == values.end() ? otherwise : std::atoi(it->second.c_str());
}

// Copies without the terminating NUL, as some vendors' libraries do; the caller's buffer is zeroed.
void copyText(char* out, size_t room, const std::string& text) {
  std::memcpy(out, text.data(), text.size() < room ? text.size() : room - 1);
}

void record(const std::string& line) { std::ofstream(scriptPath(".calls"), std::ios::app) << line << "\n"; }

}  // namespace

FAKE_EXPORT int GetKeyType() {
  auto values = script();
  if (number(values, "hang", 0) == 1) {
    for (int i = 0; i < 1000 && !std::ifstream(scriptPath(".release")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return number(values, "keytype", -1);
}

FAKE_EXPORT int GetTokenName(char* label) {
  auto values = script();
  if (values.count("label")) copyText(label, 256, values["label"]);
  return number(values, "label_result", values.count("label") ? 0 : -1);
}

FAKE_EXPORT int GetCertCount() { return number(script(), "cert_count", 0); }

FAKE_EXPORT YesOrNo GetCertInfo(int index, char* issuer, char* subject, char* serial, char* notBefore, char* notAfter) {
  auto values = script();
  auto it = values.find("cert");
  if (index != 0 || it == values.end()) return 0;
  char* fields[] = {issuer, subject, serial, notBefore, notAfter};
  std::string rest = it->second;
  for (char* field : fields) {
    size_t bar = rest.find('|');
    copyText(field, 256, rest.substr(0, bar));
    rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
  }
  return 1;
}

FAKE_EXPORT int ChangePIN(InText oldPin, InText newPin, int* triesLeft) {
  record(std::string("ChangePIN ") + oldPin + "," + newPin);
  if (triesLeft) *triesLeft = 5;
  return number(script(), "pin_result", -1);
}

FAKE_EXPORT int SetTokenName(InText newName, InText pin) {
  record(std::string("SetTokenName ") + newName + "," + pin);
  return number(script(), "name_result", -1);
}

FAKE_EXPORT YesOrNo JudgeServiceState() { return static_cast<YesOrNo>(number(script(), "service", 0)); }

FAKE_EXPORT YesOrNo DriversInstalled(char* version) {
  auto values = script();
  if (!values.count("driver")) return 0;
  copyText(version, 64, values["driver"]);
  return 1;
}
