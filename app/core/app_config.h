#pragma once
// Deployment settings of Orvessa (not the customer's choices, which live in Zozuv.db): where the bank's server
// is, which CA to trust, bounds of the downloads and the program that opens URLs. Read from
// $XDG_CONFIG_HOME/orvessa/orvessa.conf ("name = value" lines, '#' starts a comment), each overridable by an
// environment variable ORVESSA_<NAME in capitals>.
#include <filesystem>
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
};

using ConfigValues = std::map<std::string, std::string>;

// Parses "name = value" lines.
ConfigValues parseConfigText(const std::string& text);

// Applies values (unknown names are ignored, malformed numbers keep the default) and fills the derived URLs.
AppConfig makeAppConfig(const ConfigValues& values);

// The file, then the environment.
AppConfig loadAppConfig(const std::filesystem::path& file);

std::filesystem::path defaultConfigFile();

}  // namespace orvessa
