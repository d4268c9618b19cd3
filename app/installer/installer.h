#pragma once
// The installer command's work: it runs as root (pkexec) on a package that sits in a folder the customer can
// write. So it opens the package without following links, checks that it belongs to the customer who asked,
// copies it into a folder of its own, checks the copy's digest and hands only that copy to dpkg.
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
  std::string package;  // absolute path
  std::string target;   // "LocalSystem" or "/"
  std::string md5;      // 32 hexadecimal digits, either case
};

// -pkg <file> -target <LocalSystem | /> -md5 <digest> [-allowUntrusted], in any order; nothing when an argument
// is unknown, missing or malformed.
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

}  // namespace orvessa::installer
