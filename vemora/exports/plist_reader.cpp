#include "vemora/exports/plist_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vemora {
namespace {

constexpr size_t kMaxPlistBytes = 1u << 20;

// The bytes of a regular file of at most kMaxPlistBytes. Opened without waiting and checked on the open file,
// so neither a pipe nor a device in the list's place (nor a file that grows) makes the reader wait or fill memory.
std::optional<std::string> readSmallFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> bytes;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kMaxPlistBytes) {
    bytes.emplace(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t done = 0;
    while (bytes && done < bytes->size()) {
      ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n == 0) break;
      if (n > 0) done += static_cast<size_t>(n);
      else if (errno != EINTR) bytes.reset();
    }
    if (bytes && done == bytes->size()) bytes.reset();  // it grew after the check
    if (bytes) bytes->resize(done);
  }
  close(fd);
  return bytes;
}

std::string decodeEntities(const std::string &s) {
  static const std::pair<const char *, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (auto &[name, c] : entities) {
      size_t n = std::char_traits<char>::length(name);
      if (s.compare(i, n, name) == 0) {
        out += c;
        i += n;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

size_t skipSpace(const std::string &s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

}  // namespace

std::optional<std::string> readPlistString(const std::string &path, const std::string &key) {
  std::optional<std::string> xml = readSmallFile(path);
  return xml ? plistStringFromXml(*xml, key) : std::nullopt;
}

std::optional<std::string> plistStringFromXml(const std::string &xml, const std::string &key) {
  // Only the five predefined entities are decoded, so a value never grows; the size is bounded all the same.
  if (xml.size() > kMaxPlistBytes || xml.find("<plist") == std::string::npos) return std::nullopt;
  std::string marker = "<key>" + key + "</key>";
  size_t at = xml.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t value = skipSpace(xml, at + marker.size());
  if (xml.compare(value, 9, "<string/>") == 0) return std::string();
  if (xml.compare(value, 8, "<string>") != 0) return std::nullopt;
  size_t end = xml.find("</string>", value + 8);
  if (end == std::string::npos) return std::nullopt;
  return decodeEntities(xml.substr(value + 8, end - value - 8));
}

}  // namespace vemora
