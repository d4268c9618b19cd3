#pragma once
// A dpkg that keeps its own package database in a folder: a "package" is a text file whose line "Package: <name>"
// gives its name. --install records the name as installed, --remove deletes it (status 1 when it was not
// installed), --field <file> Package prints the name. Every call is appended to the file "log".
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace orvessa::installer::testing {

class FakeDebianSystem {
 public:
  FakeDebianSystem() {
    std::filesystem::create_directories(folder_ / "installed");
    talv::testing::writeFile(dpkg(),
                             "#!/bin/sh\ndir=$(dirname \"$0\")\n"
                             "echo \"$*\" >> \"$dir/log\"\n"
                             "case \"$1\" in\n"
                             "  --field) sed -n 's/^Package: //p' \"$2\" ;;\n"
                             "  --install) name=$(sed -n 's/^Package: //p' \"$3\"); touch \"$dir/installed/$name\" ;;\n"
                             "  --remove) [ -f \"$dir/installed/$2\" ] || exit 1; rm \"$dir/installed/$2\" ;;\n"
                             "  *) exit 2 ;;\n"
                             "esac\n");
    chmod(dpkg().c_str(), 0700);
  }
  std::string dpkg() const { return (folder_ / "dpkg").string(); }
  bool installed(const std::string& name) const { return std::filesystem::exists(folder_ / "installed" / name); }
  void markInstalled(const std::string& name) const { talv::testing::writeFile(folder_ / "installed" / name, ""); }
  std::string log() const {
    return std::filesystem::exists(folder_ / "log") ? talv::testing::readFile(folder_ / "log") : std::string();
  }

  // The content of a package named `name`.
  static std::string package(const std::string& name) { return "Package: " + name + "\nVersion: 1.0\n"; }

 private:
  talv::testing::TempFolder folder_;
};

}  // namespace orvessa::installer::testing
