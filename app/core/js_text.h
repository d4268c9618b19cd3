#pragma once
// Texts placed in the scripts that answer the page.
#include <map>
#include <string>
#include <string_view>

namespace orvessa {

// The content of a JavaScript string literal (either quote): backslash, both quotes, line terminators and other
// control characters are escaped, so the value always stays one argument; bytes that are not UTF-8 become U+FFFD.
std::string escapeJsString(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD (texts from key libraries may be in
// another encoding; the page must still get a well-formed call).
std::string toValidUtf8(std::string_view text);

// A script as a terminal shows it: characters that a terminal acts on or that reorder the line (C0 and C1
// controls other than the line breaks and tabs of the script's layout, DEL, the marks, embeddings, overrides and
// isolates of bidirectional text, line and paragraph separators) as \uXXXX escapes, which stand for the same
// characters in the script's strings; bytes that are not UTF-8 as U+FFFD.
std::string scriptShownOnTerminal(std::string_view script);

// `"` + escaped text + `"`.
std::string jsQuoted(std::string_view text);

// ASCII letters, digits, '_' and '$', not starting with a digit, not empty.
bool isJsIdentifier(std::string_view text);

// A pretty-printed JSON object of text values, usable as a JavaScript object literal; always well-formed UTF-8.
std::string jsonObjectOfTexts(const std::map<std::string, std::string>& values);

}  // namespace orvessa
