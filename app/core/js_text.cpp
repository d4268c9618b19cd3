#include "app/core/js_text.h"

#include <cstdio>

namespace orvessa {
namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
  out += buffer;
}

// Shared by the string-literal and JSON escapes: both accept \" \\ \n \r \t and \uXXXX.
std::string escapeCommon(std::string_view text, bool escapeSingleQuote) {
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

std::string jsQuoted(std::string_view text) { return "\"" + escapeJsString(text) + "\""; }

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
