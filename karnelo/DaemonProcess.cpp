/*
 * Tells whether a program is running by walking the numeric entries of a process directory and
 * comparing the base name of each first argument with the wanted name.
 */
#include "karnelo/DaemonProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace Tokra {

namespace {

bool IsProcessId(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// The first argument of the process, read from its cmdline (bounded); empty when it cannot be read.
std::string FirstArgument(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return "";
  buffer[n] = '\0';
  // Arguments in cmdline are separated by NUL bytes, so the text ends at the first one:
  // "/opt/prog", NUL, "-d" gives "/opt/prog".
  return std::string(buffer, strnlen(buffer, static_cast<size_t>(n)));
}

}  // namespace

bool IsProcessRunning(const std::string& procRoot, const std::string& programName) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot.c_str()), closedir);
  // An unreadable directory gives the same answer as a program that is not running.
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    if (!IsProcessId(entry->d_name)) continue;
    std::string argument = FirstArgument(procRoot + "/" + entry->d_name + "/cmdline");
    size_t slash = argument.rfind('/');
    std::string base = slash == std::string::npos ? argument : argument.substr(slash + 1);
    if (base == programName) return true;
  }
  return false;
}

}  // namespace Tokra
