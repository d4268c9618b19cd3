/*
 * Runs one-line text commands against a UsbHost and returns the reply as text. RunControlCommand
 * reads the first word and either answers itself or hands the rest of the line to a helper.
 * Plugging goes through BuildToken, which makes a scripted card and puts an adapter in front of it
 * for each named interface before the host takes the device. Words that are not built in are
 * looked up in a mutex-guarded table of extensions.
 */
#include "sim/usbhost/control.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "sim/usbhost/framing_adapters.h"
#include "sim/usbhost/scripted_card.h"

namespace talv::usbhost {

namespace {

std::mutex g_extensionsMutex;
// Built on first use, so a registration during static initialisation finds a constructed map.
// Callers hold g_extensionsMutex.
std::map<std::string, ControlExtension> &Extensions() {
  static std::map<std::string, ControlExtension> extensions;
  return extensions;
}

// Empty text gives no parts, and a separator at the end adds none: "hid:3C71:" splits into two
// parts, not three.
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The whole text must be a number, so "12x" is refused, though `value` is by then 12; callers must
// go by the result. Base 0 takes decimal, 0x hexadecimal and octal with a leading 0.
bool ParseNumber(const std::string &text, uint64_t &value, int base = 10) {
  if (text.empty()) return false;
  char *end = nullptr;
  value = std::strtoull(text.c_str(), &end, base);
  return end != nullptr && *end == '\0';
}

// Read both ways: by name for the fault option and by value for the log, where a kind without an
// entry prints as "?".
const std::pair<const char *, TransferKind> kKinds[] = {
    {"any", TransferKind::Any},         {"control-out", TransferKind::ControlOut},
    {"control-in", TransferKind::ControlIn}, {"bulk-out", TransferKind::BulkOut},
    {"bulk-in", TransferKind::BulkIn},  {"claim", TransferKind::Claim},
    {"clear-halt", TransferKind::ClearHalt}};

const std::pair<const char *, Fault::Effect> kEffects[] = {
    {"no-device", Fault::Effect::NoDevice}, {"timeout", Fault::Effect::Timeout},
    {"stall", Fault::Effect::Stall},        {"io", Fault::Effect::Io},
    {"short", Fault::Effect::ShortRead},    {"long", Fault::Effect::LongRead},
    {"delay", Fault::Effect::Delay},        {"pull", Fault::Effect::PullDuring}};

const char *KindName(TransferKind kind) {
  for (const auto &[name, k] : kKinds)
    if (k == kind) return name;
  return "?";
}

// Cuts long data: 100 bytes print as 128 digits and "...".
std::string Hex(const Bytes &data, size_t limit = 64) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < data.size() && i < limit; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  if (data.size() > limit) out += "...";
  return out;
}

// The script path ends at the first space. An empty script file acts as no script, so the token
// gets the echo card.
std::string Plug(UsbHost &host, std::istringstream &args) {
  std::string spec, scriptFile, scriptText;
  args >> spec >> scriptFile;
  if (!scriptFile.empty()) {
    std::ifstream in(scriptFile);
    if (!in) return "error cannot read " + scriptFile;
    scriptText.assign(std::istreambuf_iterator<char>(in), {});
  }
  VirtualDevice device;
  std::string error;
  if (!BuildToken(spec, scriptText, device, &error)) return "error " + error;
  return "ok " + std::to_string(host.Plug(std::move(device)));
}

// Options gather in a local Fault that reaches the host only after the last one parses, so a bad
// line injects nothing.
std::string InjectFault(UsbHost &host, std::istringstream &args) {
  std::string effect, option;
  args >> effect;
  Fault fault;
  bool known = false;
  for (const auto &[name, e] : kEffects)
    if (effect == name) fault.effect = e, known = true;
  if (!known) return "error unknown effect " + effect;
  while (args >> option) {
    size_t eq = option.find('=');
    // An option without '=' has an empty value, which is then refused as a bad value or an unknown
    // kind.
    std::string key = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
    uint64_t n = 0;
    if (key == "kind") {
      known = false;
      for (const auto &[name, k] : kKinds)
        if (value == name) fault.kind = k, known = true;
      if (!known) return "error unknown kind " + value;
      continue;
    }
    // The value is parsed before the key is checked: "foo=x" reports a bad value, "foo=1" an
    // unknown option. Only the session may be written in hexadecimal.
    if (!ParseNumber(value, n, key == "session" ? 0 : 10)) return "error bad value in " + option;
    // A count of 0 is stored as -1; other counts are kept as given.
    if (key == "session") fault.session = n;
    else if (key == "skip") fault.skip = int(n);
    else if (key == "count") fault.count = n == 0 ? -1 : int(n);
    else if (key == "bytes") fault.bytes = uint32_t(n);
    else if (key == "delay") fault.delayMs = uint32_t(n);
    else return "error unknown option " + key;
  }
  host.InjectFault(fault);
  return "ok";
}

}  // namespace

bool BuildToken(const std::string &spec, const std::string &scriptText, VirtualDevice &device, std::string *error) {
  std::vector<std::string> parts = Split(spec, ':');
  if (parts.empty() || (parts.size() != 1 && parts.size() != 3)) {
    if (error) *error = "token spec is <interfaces>[:<vid>:<pid>]";
    return false;
  }
  // Used when the spec names only interfaces.
  uint64_t vid = 0x3C71, pid = 0xD080;
  // Parsed as 64-bit hexadecimal and range-checked before the narrowing below, so 1FFFF is
  // refused, not cut to FFFF.
  if (parts.size() == 3 && (!ParseNumber(parts[1], vid, 16) || !ParseNumber(parts[2], pid, 16) || vid > 0xFFFF ||
                            pid > 0xFFFF)) {
    if (error) *error = "bad VID or PID";
    return false;
  }
  // One card serves all the interfaces, so what one does to its state shows through the others.
  auto card = std::make_shared<ScriptedCard>();
  if (scriptText.empty()) card->AddEcho();
  else if (!card->LoadScript(scriptText)) {
    if (error) *error = "malformed script";
    return false;
  }
  // Until here a failure leaves the caller's device untouched; an unknown interface further down
  // leaves it partly filled, so use it only when the result is true.
  device = VirtualDevice{};
  device.descriptor.vendorId = uint16_t(vid);
  device.descriptor.productId = uint16_t(pid);
  uint8_t number = 0;
  for (const auto &name : Split(parts[0], '+')) {
    std::shared_ptr<VirtualInterface> interface;
    InterfaceDescriptor descriptor;
    if (name == "hid") interface = MakeZOzuvHidInterface(card), descriptor = HidInterfaceDescriptor(number);
    else if (name == "gmhid") interface = MakeGmHidInterface(card), descriptor = HidInterfaceDescriptor(number);
    else if (name == "ccid") interface = MakeCcidInterface(card), descriptor = CcidInterfaceDescriptor(number);
    else if (name == "fatscsi") interface = MakeFatScsiInterface(card), descriptor = MassStorageInterfaceDescriptor(number);
    else if (name == "gmscsi") interface = MakeGmScsiInterface(card), descriptor = MassStorageInterfaceDescriptor(number);
    else {
      if (error) *error = "unknown interface " + name;
      return false;
    }
    device.descriptor.interfaces.push_back(descriptor);
    device.interfaces.push_back(interface);
    ++number;
  }
  return true;
}

// Built-in words are matched first, so an extension registered under one of them never runs. A
// blank line is answered "ok".
std::string RunControlCommand(UsbHost &host, const std::string &line, bool &quit) {
  std::istringstream args(line);
  std::string command;
  args >> command;
  if (command.empty()) return "ok";
  if (command == "plug") return Plug(host, args);
  if (command == "pull") {
    uint64_t session = 0;
    std::string text;
    args >> text;
    if (!ParseNumber(text, session, 0)) return "error pull <session>";
    return host.Pull(session) ? "ok" : "error no such device";
  }
  if (command == "list") {
    std::string out = "ok";
    for (const auto &d : host.Devices()) {
      // The longest entry, with a 20-digit session and a 20-digit count, has 63 characters and
      // fits.
      char line[96];
      std::snprintf(line, sizeof line, "\n%llu %04X:%04X interfaces %zu",
                    static_cast<unsigned long long>(d.session), d.descriptor.vendorId, d.descriptor.productId,
                    d.descriptor.interfaces.size());
      out += line;
    }
    return out;
  }
  if (command == "fault") return InjectFault(host, args);
  if (command == "clear-faults") {
    host.ClearFaults();
    return "ok";
  }
  if (command == "log") {
    std::string out = "ok";
    for (const auto &r : host.Log())
      out += "\n" + std::to_string(r.session) + " " + KindName(r.kind) + " ep=" + std::to_string(r.endpoint) +
             " len=" + std::to_string(r.requested) + " status=" + std::to_string(int(r.status)) + " " + Hex(r.data);
    return out;
  }
  if (command == "clear-log") {
    host.ClearLog();
    return "ok";
  }
  if (command == "quit") {
    quit = true;
    return "ok";
  }
  // The extension is copied under the lock and called after its release, so it may itself register
  // extensions or run control commands without deadlocking.
  ControlExtension extension;
  {
    std::lock_guard lock(g_extensionsMutex);
    auto it = Extensions().find(command);
    if (it != Extensions().end()) extension = it->second;
  }
  // Empty when the word was not found, or when an empty function was registered for it.
  if (extension) return extension(host, line);
  return "error unknown command " + command;
}

// Registering a word again replaces its earlier extension.
void RegisterControlExtension(const std::string &command, ControlExtension extension) {
  std::lock_guard lock(g_extensionsMutex);
  Extensions()[command] = std::move(extension);
}

}  // namespace talv::usbhost
