#include "app/core/diagnostics.h"

#include <syslog.h>

#include <cstdio>
#include <string>

namespace orvessa {

void logLine(std::string_view line) {
  std::string text(line);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  syslog(LOG_INFO, "%s", text.c_str());
}

std::string shownInLog(std::string_view text, size_t longest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size() && i < longest; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else out += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
  }
  if (text.size() > longest) out += "...";
  return out;
}

}  // namespace orvessa
