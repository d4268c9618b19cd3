#pragma once
// The installer command's work: it runs as root (pkexec) on a package that sits in a folder the customer can
// write. So it opens the package without following links, checks that it belongs to the customer who asked,
// copies it into a folder of its own, checks the copy's digest and hands only that copy to dpkg. An uninstall
// goes the same way with the component's install package: dpkg reads the Debian package name from the checked
// copy and removes the package of that name, so the name never comes from the caller.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvessa::installer {

// Exit statuses besides dpkg's own.
inline constexpr int kBadArguments = 2;
inline constexpr int kPackageRefused = 3;
inline constexpr int kDpkgNotStarted = 127;

struct Request {
  std::string package;     // absolute path
  std::string target;      // "LocalSystem" or "/"
  std::string md5;         // 32 hexadecimal digits, either case
  bool uninstall = false;  // remove the package that `package` installs instead of installing it
};

// -pkg <file> -target <LocalSystem | /> -md5 <digest> [-allowUntrusted] [-uninstall], in any order; nothing
// when an argument is unknown, missing or malformed.
std::optional<Request> parseArguments(const std::vector<std::string>& arguments);

struct InstallSetup {
  std::string dpkg;                   // absolute path of dpkg
  uid_t owner;                        // the package must belong to this user
  std::filesystem::path workFolder;  // the private copy is made in a new folder below it
};

// The user who asked: under pkexec the one it names, else the one running the command.
uid_t invokingUser();

// Checks and copies the package, runs dpkg --install on the copy and removes the copy. The exit status: dpkg's,
// or one of the statuses above.
int install(const Request& request, const InstallSetup& setup);

// Checks and copies the package as install does, reads its Debian package name with dpkg --field, and runs
// dpkg --remove with that name. A name that is not a Debian package name is refused.
int uninstall(const Request& request, const InstallSetup& setup);

// install or uninstall, as the request says.
int run(const Request& request, const InstallSetup& setup);

// Debian policy's package names: lower-case letters, digits, '+', '-' and '.', at least two, starting with a
// letter or digit.
bool isDebianPackageName(const std::string& name);

}  // namespace orvessa::installer
