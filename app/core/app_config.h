#pragma once
// Deployment settings of Orvessa (not the customer's choices, which live in Zozuv.db): where the bank's server
// is, which CA to trust, bounds of the downloads and the program that opens URLs. Read from
// $XDG_CONFIG_HOME/orvessa/orvessa.conf ("name = value" lines, '#' starts a comment), each overridable by an
// environment variable ORVESSA_<NAME in capitals>.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace orvessa {

struct AppConfig {
  std::string bankHost = "ebank.talv.example";
  std::string itemListUrl;  // default: https://<bank_host>/perbank/ocx/Halvisto/item_mac.xml
  std::string helpUrl;      // default: https://<bank_host>/cn/roru/grdzyx/dizo/zadevazo/202012/t20201217_52633.html
  std::string caFile;       // empty: the system's trust store
  long connectTimeoutSeconds = 15;
  long transferTimeoutSeconds = 600;
  long idleTimeoutSeconds = 10;
  std::string urlOpener = "xdg-open";
  std::string installerCommand;  // installs a package: -pkg <file> -target <target>; empty: the installed one
  std::string privilegeCommand = "pkexec";                  // runs the installer with administrator rights
  long authorizationTimeoutSeconds = 300;  // the start-up's administrator prompt: how long its answer is awaited
};

using ConfigValues = std::map<std::string, std::string>;

// Told about each line that is ignored: its number (from 1) and why.
using IgnoredLine = std::function<void(size_t line, const std::string& why)>;

// Parses "name = value" lines. A line without '=', a name that is no setting, or a value the setting refuses
// is left out and reported to `ignored`.
ConfigValues parseConfigText(const std::string& text, const IgnoredLine& ignored = {});

// Why `value` cannot be the setting `name` (e.g. a bank host with a scheme); empty when it can.
std::string valueProblem(const std::string& name, const std::string& value);
// The same for the bank host, which the command line also takes.
std::string bankHostProblem(const std::string& host);

// Applies values (unknown names are ignored, malformed numbers keep the default) and fills the derived URLs.
AppConfig makeAppConfig(const ConfigValues& values);

// The file, then the environment. Every line, file or variable that is ignored is logged, with the file and
// line number.
AppConfig loadAppConfig(const std::filesystem::path& file);

// True when the component list comes from the placeholder host: neither a bank host nor a list address was named.
bool usesPlaceholderHost(const AppConfig& config);

std::filesystem::path defaultConfigFile();

}  // namespace orvessa
