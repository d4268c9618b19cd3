/*
 * Stores and reads a file's source address in one extended attribute, whose name both functions
 * share.
 */
#include "platform/desktop/origin_mark.h"

#include <sys/xattr.h>

namespace talv::desktop {

namespace {
constexpr const char* kOriginAttribute = "user.xdg.origin.url";
}

bool setOriginMark(const std::filesystem::path& file, const std::string& url) {
  return setxattr(file.c_str(), kOriginAttribute, url.data(), url.size(), 0) == 0;
}

std::optional<std::string> originMark(const std::filesystem::path& file) {
  char value[4096];
  ssize_t length = getxattr(file.c_str(), kOriginAttribute, value, sizeof value);
  // A value longer than the buffer fails here too, with ERANGE, and is not returned cut short.
  if (length < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(length));
}

}  // namespace talv::desktop
