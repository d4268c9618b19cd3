#pragma once
// Outside text (from a server, the page, a tool, a token, a module) as a log line may show it, shared by the
// libraries and Orvessa: control and non-ASCII bytes escaped as \xHH, so that it can never start a line of its
// own or reorder the line, and the backslash as well (\x5C), so that an escape always stands for a byte of the
// text and the text itself can never read as one; cut after `longest` bytes with "..." added.
#include <cstddef>
#include <string>
#include <string_view>

namespace talv::text {

inline std::string ShownInLog(std::string_view text, size_t longest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size() && i < longest; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (text.size() > longest) out += "...";
  return out;
}

}  // namespace talv::text
