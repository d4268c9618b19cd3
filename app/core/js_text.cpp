#include "app/core/js_text.h"

#include <cstdio>

namespace orvessa {
namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
  out += buffer;
}

// Shared by the string-literal and JSON escapes: both accept \" \\ \n \r \t and \uXXXX. Bytes that are not
// UTF-8 become U+FFFD first: the script engine refuses a script that is not well-formed UTF-8.
std::string escapeCommon(std::string_view raw, bool escapeSingleQuote) {
  std::string valid = toValidUtf8(raw);
  std::string_view text = valid;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c == '\'' && escapeSingleQuote) {
      out += "\\'";
    } else if (c < 0x20 || c == 0x7f) {
      appendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older script engines.
      appendUnicodeEscape(out, 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string escapeJsString(std::string_view text) { return escapeCommon(text, true); }

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    unsigned code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    static constexpr unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string jsQuoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += escapeJsString(text);
  quoted += '"';
  return quoted;
}

bool isJsIdentifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string jsonObjectOfTexts(const std::map<std::string, std::string>& values) {
  if (values.empty()) return "{\n\n}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"" + escapeCommon(name, false) + "\" : \"" + escapeCommon(value, false) + "\"";
  }
  out += "\n}";
  return out;
}

}  // namespace orvessa
