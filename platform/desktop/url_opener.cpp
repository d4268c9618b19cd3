/*
 * Checks an address or path and only then passes it as one argument to the opener program, which
 * runs detached; true means that the program was started, not that anything opened.
 */
#include "platform/desktop/url_opener.h"

#include "platform/desktop/spawn.h"

namespace talv::desktop {
namespace {
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool isOpenableUrl(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return false;
  if (!isAsciiLetter(url[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative where char is
  // signed.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool UrlOpener::open(const std::string& url) const {
  if (!isOpenableUrl(url)) return false;
  return spawnDetached({program_, url});
}

bool UrlOpener::openFile(const std::string& path) const {
  // The leading slash also keeps the path from reading as an option.
  if (path.empty() || path[0] != '/') return false;
  return spawnDetached({program_, path});
}

}  // namespace talv::desktop
