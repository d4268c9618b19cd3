// orvessa-installer: installs one of the bank's packages (a Debian package) for Orvessa. Orvessa runs it with
// administrator rights (pkexec) as:
//   orvessa-installer -pkg <file> [-allowUntrusted] -target <LocalSystem | /> -md5 <digest> [-uninstall]
// The package must be a regular file (not a link) of the user who asked, with the given MD5; dpkg installs a
// private copy of it, or with -uninstall removes the Debian package that the copy names. No shell is involved.
// Exit status: dpkg's, 2 for bad arguments, 3 for a refused package.
#include <cstdio>
#include <string>
#include <vector>

#include "app/installer/installer.h"

#ifndef ORVESSA_DPKG
#define ORVESSA_DPKG "/usr/bin/dpkg"
#endif

int main(int argc, char** argv) {
  using namespace orvessa::installer;
  auto request = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) {
    std::fprintf(stderr,
                 "usage: orvessa-installer -pkg <absolute path of a package> -target <LocalSystem|/> -md5 <digest> "
                 "[-uninstall]\n");
    return kBadArguments;
  }
  return run(*request, InstallSetup{ORVESSA_DPKG, invokingUser(), "/tmp"});
}
