/*
 * Checks the text functions that put values into page scripts: escaping and quoting a string
 * argument, showing a script on a terminal, accepting a function name and printing a JSON object.
 * Tables pair an input with its exact output. Bytes that are not UTF-8 become U+FFFD in the
 * escaped, quoted, shown and JSON texts.
 */
#include "app/core/js_text.h"

#include <gtest/gtest.h>

namespace orvessa {
namespace {

struct EscapeCase {
  std::string text;
  std::string escaped;
};
// GoogleTest finds this by argument type and names a failing case with it instead of dumping the
// struct's bytes.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.escaped; }

class EscapeJsStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeJsStringTest, ValueStaysOneStringArgument) { EXPECT_EQ(escapeJsString(GetParam().text), GetParam().escaped); }

// The NUL case passes its length, 7, because a plain literal would end at the NUL. Bad bytes are
// replaced one by one: the cut two-byte character gives two U+FFFD and the three-byte surrogate
// gives three.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeJsStringTest,
    ::testing::Values(EscapeCase{"", ""}, EscapeCase{"10.15.7", "10.15.7"},
                      EscapeCase{"a\"b'c", "a\\\"b\\'c"}, EscapeCase{"C:\\key\\", "C:\\\\key\\\\"},
                      EscapeCase{"line1\nline2\r\n", "line1\\nline2\\r\\n"}, EscapeCase{"tab\there", "tab\\there"},
                      EscapeCase{std::string("nul\0x\x1f\x7f", 7), "nul\\u0000x\\u001f\\u007f"},
                      EscapeCase{"\xe2\x80\xa8sep\xe2\x80\xa9", "\\u2028sep\\u2029"},
                      EscapeCase{"中文标签", "中文标签"}, EscapeCase{"\");alert(1);//", "\\\");alert(1);//"},
                      // Not UTF-8 (a stray byte, a cut character, a surrogate): each bad byte becomes U+FFFD.
                      EscapeCase{"a\xff\"b", "a\xEF\xBF\xBD\\\"b"}, EscapeCase{"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{"\xed\xa0\x80'", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\'"}));

TEST(JsQuotedTest, AlwaysWellFormedUtf8) {
  // C0 AF is an overlong form of a slash and must not be decoded to one: both bytes are replaced,
  // as are the two bytes of the cut character at the end.
  EXPECT_EQ(jsQuoted("\xc0\xafkey\xe2\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBDkey\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(jsQuoted("标签"), "\"标签\"");
}

// A script shown on a terminal: what a terminal acts on or what reorders the line becomes the script escape of
// the same character; printable text, the script's own escapes and other scripts' letters stay as they are.
TEST(ScriptShownOnTerminalTest, OnlyTextATerminalShowsAsIs) {
  // Some literals are split, as in "\x85" "b", because a hex escape would otherwise take the
  // following b or 2 as another digit.
  struct Case {
    std::string script;
    std::string shown;
  } cases[] = {
      {"set_sys(\"安全\",\"1\")", "set_sys(\"安全\",\"1\")"},
      {"f(\"a\\nb\\u0085\")", "f(\"a\\nb\\u0085\")"},
      {"f(\"a\xC2\x85" "b\xC2\x9B" "2J\")", "f(\"a\\u0085b\\u009b2J\")"},
      {"f(\"\u202Eexe.jpg\u2066\u2069\u200F\u061C\")", "f(\"\\u202eexe.jpg\\u2066\\u2069\\u200f\\u061c\")"},
      {"f(\"\x1B[2J\x7F\u2028\")", "f(\"\\u001b[2J\\u007f\\u2028\")"},
      {"f({\n\t\"a\" : \"\\n\"\n})", "f({\n\t\"a\" : \"\\n\"\n})"},
      {"f(\"\xFF\")", "f(\"\xEF\xBF\xBD\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(scriptShownOnTerminal(c.script), c.shown) << c.shown;
}

struct IdentifierCase {
  const char* text;
  bool identifier;
};
void PrintTo(const IdentifierCase& c, std::ostream* out) { *out << c.text; }

class IdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierTest, OnlyPlainNames) { EXPECT_EQ(isJsIdentifier(GetParam().text), GetParam().identifier); }

// The last name would be valid in JavaScript itself; the check is narrower and refuses letters
// outside ASCII.
INSTANTIATE_TEST_SUITE_P(Cases, IdentifierTest,
                         ::testing::Values(IdentifierCase{"show_last_key", true}, IdentifierCase{"$cb1", true},
                                           IdentifierCase{"_", true}, IdentifierCase{"", false},
                                           IdentifierCase{"1abc", false}, IdentifierCase{"a.b", false},
                                           IdentifierCase{"f()", false}, IdentifierCase{"a;b", false},
                                           IdentifierCase{"a b", false}, IdentifierCase{"名字", false}));

TEST(JsonObjectTest, PrettyPrintedTextsWithEscapes) {
  EXPECT_EQ(jsonObjectOfTexts({{"close", "1"}, {"keytype", "-1"}}),
            "{\n  \"close\" : \"1\",\n  \"keytype\" : \"-1\"\n}");
  // The single quote stays as it is here, while escapeJsString puts a backslash before it. U+2028
  // is escaped by both.
  EXPECT_EQ(jsonObjectOfTexts({{"a\"b", "x\ny'\xe2\x80\xa8"}}), "{\n  \"a\\\"b\" : \"x\\ny'\\u2028\"\n}");
  // An empty object still has its two line breaks.
  EXPECT_EQ(jsonObjectOfTexts({}), "{\n\n}");
  // A settings file written by something else may hold any bytes.
  EXPECT_EQ(jsonObjectOfTexts({{"us\xfer", "\xf0\x9f\x98"}}), "{\n  \"us\xEF\xBF\xBDr\" : \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\n}");
}

}  // namespace
}  // namespace orvessa
