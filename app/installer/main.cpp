// orvessa-installer: installs one of the bank's packages (a Debian package) for Orvessa. Orvessa runs it with
// administrator rights (pkexec) as: orvessa-installer -pkg <file> [-allowUntrusted] -target <LocalSystem | />.
// The package is handed to dpkg as one argument; no shell is involved. Exit status: dpkg's, 2 for bad arguments.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
  std::string package;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-pkg" && i + 1 < argc) package = argv[++i];
    else if (arg == "-target" && i + 1 < argc) target = argv[++i];
    else if (arg == "-allowUntrusted") continue;
    else {
      std::fprintf(stderr, "orvessa-installer: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  struct stat info {};
  if (package.empty() || package[0] != '/' || stat(package.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (target != "LocalSystem" && target != "/")) {
    std::fprintf(stderr, "usage: orvessa-installer -pkg <absolute path of a package> -target <LocalSystem|/>\n");
    return 2;
  }
  std::printf("installing %s\n", package.c_str());
  std::fflush(stdout);
  execlp("dpkg", "dpkg", "--install", "--", package.c_str(), static_cast<char*>(nullptr));
  std::perror("orvessa-installer: dpkg");
  return 127;
}
