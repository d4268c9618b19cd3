#include "app/core/js_text.h"

#include <cstdio>

#include "platform/text/characters.h"
#include "platform/text/utf8.h"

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
  while (!text.empty()) {
    size_t length = talv::text::DecodeUtf8(text).length;
    if (length > 0) {
      out.append(text.substr(0, length));
    } else {
      out += "\xEF\xBF\xBD";
      length = 1;
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string scriptShownOnTerminal(std::string_view script) {
  std::string valid = toValidUtf8(script);
  std::string_view text = valid;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    talv::text::DecodedUtf8 c = talv::text::DecodeUtf8(text);
    // Line breaks and tabs are the script's own layout (a pretty-printed object): outside text in a script is
    // escaped for its string already.
    bool layout = c.code == '\n' || c.code == '\t';
    if (!layout && talv::text::IsControlOrReordering(c.code)) appendUnicodeEscape(out, c.code);
    else out.append(text.substr(0, c.length));
    text.remove_prefix(c.length);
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
