/*
 * Exercises the trace output: the head before a message, the level filter, hex dumps, scope
 * objects that report on leaving, trace files and the cutting of long text. The fixture switches
 * tracing on and collects the text in a string, which most tests compare exactly. The last tests
 * provoke traces from library loading and from Token_unload and search the collected text for the
 * expected parts.
 */
#include "karnelo/Bin/LGN30/lgntrace.h"

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/P11Inter.h"
#include "karnelo/TokraToken.h"
#include "karnelo/Bin/krn_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The sink is a plain function without a context argument, so the text goes into a global that
// SetUp clears for each test.
std::string g_captured;
void Capture(const char* text, size_t length) { g_captured.append(text, length); }

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured.clear();
    LGN::SetTraceSink(Capture);
    LGN::SetTraceEnabled(true);
  }
  void TearDown() override {
    // The switch and the sink are global as well, so they are put back before another test runs.
    LGN::SetTraceEnabled(false);
    LGN::SetTraceSink(nullptr);
  }
};

struct HeadCase {
  Tokra::u32 flags;
  const char* file;
  const char* head;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << std::hex << c.flags; }

class TraceHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(TraceHead, HasThePartsItsFlagsAskFor) {
  const HeadCase& c = GetParam();
  // The fields are the flags, the highest level written, the name shown in the head and the path
  // of a trace file, here none.
  LGN::CTraceCategory category{c.flags, 5, "TOKEN", nullptr};
  char head[1024];
  LGN::FormatTraceHead(head, sizeof head, category, 3, c.file, 12);
  EXPECT_STREQ(head, c.head);
}

// The rows show what the flags do: 0x01 adds the name, 0x08 the full path, 0x10 only the file
// name, and 0x40 leaves out the level. A null file drops the place even when 0x10 asks for it.
INSTANTIATE_TEST_SUITE_P(Cases, TraceHead,
                         ::testing::Values(HeadCase{0x11, "/src/karnelo/TokraSocket.cpp", "[TOKEN][Level:3][TokraSocket.cpp(12)]"},
                                           HeadCase{0x09, "/src/a.cpp", "[TOKEN][Level:3][/src/a.cpp(12)]"},
                                           HeadCase{0x51, "/src/a.cpp", "[TOKEN][a.cpp(12)]"},
                                           HeadCase{0x40, nullptr, ""},
                                           HeadCase{0x10, nullptr, "[Level:3]"}));

TEST(TraceHeadTime, HasDayAndClock) {
  LGN::CTraceCategory category{0x04, 5, "T", nullptr};
  char head[64];
  size_t n = LGN::FormatTraceHead(head, sizeof head, category, 1, nullptr, 0);
  // The clock cannot be predicted, so only the length and the fixed characters are compared.
  // Offset 12 is just behind "[dd,hh:mm:ss".
  ASSERT_EQ(n, std::string("[dd,hh:mm:ss.000][Level:1]").size());
  EXPECT_EQ(std::string(head).substr(12, 6), ".000][");
}

TEST_F(Trace, WritesOnlyAtOrBelowTheCategoryLevel) {
  LGN::CTraceCategory category{0x40, 4, "G", nullptr};
  // The flag 0x40 alone gives an empty head, so the sink receives the bare message. Level 4 equals
  // the category's level and still passes; 5 does not.
  LGN::CTraceFileAndLineInfo(nullptr, 0)(category, 4, "shown %d", 1);
  LGN::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "hidden");
  EXPECT_EQ(g_captured, "shown 1");
}

TEST_F(Trace, NothingIsWrittenWhileTracingIsOff) {
  LGN::SetTraceEnabled(false);
  LGN::CTraceCategory category{0x40, 9, "G", nullptr};
  LGN::CTraceFileAndLineInfo(nullptr, 0)(category, 1, "hidden");
  LGN::TraceHex(category, "ab", 2);
  EXPECT_EQ(g_captured, "");
}

TEST_F(Trace, HexDumpWritesSixteenBytesALine) {
  LGN::CTraceCategory category{0x40, 5, "T", nullptr};
  unsigned char data[18];
  for (int i = 0; i < 18; ++i) data[i] = static_cast<unsigned char>(i);
  // Eighteen bytes give one full line of sixteen and a second line with two.
  LGN::TraceHex(category, data, 18);
  EXPECT_EQ(g_captured,
            "\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n"
            "\t10 11 \n");
}

TEST_F(Trace, WriteHexPutsShortDumpsOnTheLabelLine) {
  LGN::CTraceCategory category{0x40, 5, "T", nullptr};
  {
    LGN::CTrace scope(nullptr, 0, category, 3);
    // The length is passed separately because the data contains a zero byte, which would end a C
    // string.
    scope.WriteHex(3, "Send", "\x90\x00", 2);
  }
  EXPECT_EQ(g_captured, "Send(0x00000002):\t90 00 \n");
}

TEST_F(Trace, ScopeReportsItsErrorOnLeaving) {
  LGN::CTraceCategory category{0x40, 5, "T", nullptr};
  {
    // The report is written by the destructor, so the inner block has to close before the text is
    // compared.
    LGN::CTrace scope(nullptr, 0, category, 3, 0, "Op");
    scope.SetError(0xE0E06983);
  }
  // The code appears in hex and again as a signed 32-bit number: 0xE0E06983 minus 2^32 is
  // -522163837.
  EXPECT_EQ(g_captured, "<Function Op Leave> Error!!!=0xe0e06983(-522163837)\n\n");
  g_captured.clear();
  { LGN::CTrace scope(nullptr, 0, category, 3, 0, "Op"); }
  EXPECT_EQ(g_captured, "<Function Op Leave> OK\n\n");
}

TEST_F(Trace, LongMessagesAreCutAtTheLineLimit) {
  LGN::CTraceCategory category{0x40, 5, "T", nullptr};
  std::string big(5000, 'x');
  LGN::CTraceFileAndLineInfo(nullptr, 0)(category, 1, "%s", big.c_str());
  // With no head in front, all 2047 characters come from the message; the rest of the 5000 is
  // dropped without an error.
  EXPECT_EQ(g_captured.size(), 2047u);
}

TEST_F(Trace, CategoryWithAFileAppendsToItInsteadOfStandardOutput) {
  char pattern[] = "/tmp/krn-trace-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/trace.log";
  LGN::CTraceCategory category{0x40 | LGN::LGN_TRACE_TO_FILE, 5, "F", path.c_str()};
  LGN::CTraceFileAndLineInfo(nullptr, 0)(category, 1, "one\n");
  // A second call must add to the file rather than start it anew.
  LGN::CTraceFileAndLineInfo(nullptr, 0)(category, 1, "two\n");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one\ntwo\n");
  EXPECT_EQ(g_captured, "");
  std::filesystem::remove_all(pattern);
}

TEST(FileTrace, UnopenableFileIsAFailure) {
  try {
    LGN::FileTraitsTrace::Append("/nonexistent-folder/trace.log", "x", 1);
    FAIL();
  } catch (const LGN::CLgnException& e) {
    EXPECT_EQ(e.GetCode(), Tokra::LGN_E_FAIL);
  }
}

TEST(FormatNP, NeverWritesBeyondTheRoom) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // The room of 5 includes the terminator, so four characters are stored and 4 is returned, where
  // snprintf would return the full length of 8. The '#' at index 5 proves that nothing was written
  // past the room.
  EXPECT_EQ(LGN::ChTraitsEx::FormatNP(buffer, 5, "%s", "abcdefgh"), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], '#');
}

// Without an outside library the trace says which one is missing, which setting names it and what fails.
TEST_F(Trace, MissingOutsideLibraryIsNamed) {
  const std::string missing = "/nonexistent/outside-library.so";
  const struct {
    const char* name;
    std::function<void()> load;
    std::vector<std::string> said;
  } cases[] = {
      {"PKCS#11 module", [&] { EXPECT_EQ(Tokra::CInsideP11Load::Init(missing), nullptr); },
       {"PKCS#11 module", "pkcs11_module", missing, "certificate count and details"}},
      {"PIN-pad library", [&] { EXPECT_EQ(Tokra::CTokraPinpad(missing).Pinpad_CreateKeyEx, nullptr); },
       {"PIN-pad library", "pinpad_library", missing, "button confirmation"}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that text from the first library cannot satisfy the search for the
    // second.
    g_captured.clear();
    c.load();
    for (const std::string& text : c.said) EXPECT_NE(g_captured.find(text), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(Trace, TokenUnloadTracesItsEntryAndLeave) {
  Tokra::Token_unload();
  // Searches instead of comparing, since a head or other lines may surround these parts.
  EXPECT_NE(g_captured.find("<Function Token_unload Entry>"), std::string::npos) << g_captured;
  EXPECT_NE(g_captured.find("<Function Token_unload Leave> OK"), std::string::npos) << g_captured;
}

}  // namespace
