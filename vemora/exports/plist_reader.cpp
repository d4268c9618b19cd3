#include "vemora/exports/plist_reader.h"

#include <fstream>
#include <iterator>

namespace vemora {
namespace {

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string xml;
  xml.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (xml.size() > (1u << 20)) return std::nullopt;
  return plistStringFromXml(xml, key);
}

std::optional<std::string> plistStringFromXml(const std::string &xml, const std::string &key) {
  if (xml.find("<plist") == std::string::npos) return std::nullopt;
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
