/*
 * Walks the numeric folders of a process file system and compares the file name behind each exe
 * link with the wanted one, stopping at the first match.
 */
#include "platform/desktop/process_list.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace talv::desktop {

bool isProcessRunning(std::string_view name, const std::filesystem::path& proc) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == "0") continue;
    char target[PATH_MAX + 1];
    ssize_t length = readlink((it->path() / "exe").c_str(), target, PATH_MAX);
    if (length <= 0) continue;
    // readlink adds no terminator, so the returned length bounds the text.
    std::string_view path(target, static_cast<size_t>(length));
    std::string_view file = path.substr(path.rfind('/') + 1);
    if (file == name) return true;
  }
  return false;
}

}  // namespace talv::desktop
