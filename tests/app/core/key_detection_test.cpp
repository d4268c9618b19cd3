/*
 * Runs LibraryKeyOperations against fake vendor libraries whose answers come from small scripts.
 * plug() sets up the library of a vendor code, setScript() changes its answers later, and detect()
 * returns the code of the vendor whose key is present, or -1. Most page operations need a detect()
 * first, because they speak to the library in use; checkKey looks for the key itself. The wait for
 * the Karnelo probe is passed in, so a test can see each wait and make it time out at once.
 */
#include "app/core/key_detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/core/recording_page.h"
#include "tests/app/core/key_fixture.h"

namespace orvessa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Calls;
using testing::RecordingPage;

class KeyDetectionTest : public ::testing::Test {
 protected:
  // The Karnelo probe's wait: the real one unless a test makes the half second pass at once.
  bool wait(std::future<int>& answer, std::chrono::milliseconds bound) {
    // Recorded for each wait, so an empty bounds shows that Karnelo was never probed.
    bounds.push_back(bound);
    return probeTimesOut ? false : waitForProbe(answer, bound);
  }

  testing::FakeKeys keys;
  AppState state;
  bool probeTimesOut = false;
  std::vector<std::chrono::milliseconds> bounds;
  // keys and state are declared above because this object takes them when it is built.
  LibraryKeyOperations operations{keys.resources.path(), state,
                                  [this](std::future<int>& a, std::chrono::milliseconds b) { return wait(a, b); }};
  RecordingPage page;
};

TEST_F(KeyDetectionTest, NoLibraryNoKey) {
  EXPECT_EQ(operations.detect(), -1);
  EXPECT_EQ(operations.keytype(), -1);
  EXPECT_THAT(bounds, IsEmpty());
}

TEST_F(KeyDetectionTest, EarlierVendorInTheOrderWins) {
  // The first number is the vendor code that detect() returns; keytype in the script is only the
  // library's own answer. Here 4 answers 1 and 2 answers 0, both meaning present, and 2 wins by
  // order.
  keys.plug(4, "keytype=1\n");
  keys.plug(2, "keytype=0\n");
  EXPECT_EQ(operations.detect(), 2);
  keys.setScript(2, "keytype=-1\n");
  EXPECT_EQ(operations.detect(), 4);
}

// The answers -102, 65520 and 2 all count as no key, so nothing is found until vendor 1 answers 1.
TEST_F(KeyDetectionTest, OnlyZeroAndOneMeanPresent) {
  keys.plug(0, "keytype=-102\n");
  keys.plug(1, "keytype=65520\n");
  keys.plug(4, "keytype=2\n");
  EXPECT_EQ(operations.detect(), -1);
  keys.setScript(1, "keytype=1\n");
  EXPECT_EQ(operations.detect(), 1);
}

TEST_F(KeyDetectionTest, KarneloAnswersWithinTheBound) {
  keys.plug(3, "keytype=0\n");
  EXPECT_EQ(operations.detect(), 3);
  EXPECT_THAT(bounds, ElementsAre(std::chrono::milliseconds(500)));
}

TEST_F(KeyDetectionTest, HangingKarneloCountsAsNoKeyAndItsLateAnswerIsDropped) {
  keys.plug(3, "keytype=0\nhang=1\n");
  // The probe really hangs, but the fixture reports the timeout without waiting the half second.
  probeTimesOut = true;
  EXPECT_EQ(operations.detect(), -1);
  keys.setScript(3, "keytype=-1\n");
  keys.release(3);  // the first probe now answers -1 late; the next detection starts a fresh probe
  probeTimesOut = false;
  keys.setScript(3, "keytype=0\n");
  EXPECT_EQ(operations.detect(), 3);
  // One wait per detection: the second did not settle for the first probe's answer.
  EXPECT_EQ(bounds.size(), 2u);
}

TEST_F(KeyDetectionTest, KarneloIsAskedOnlyWhenNoEarlierKey) {
  keys.plug(3, "keytype=0\n");
  keys.plug(4, "keytype=0\n");
  EXPECT_EQ(operations.detect(), 4);
  EXPECT_THAT(bounds, IsEmpty());
}

// The label holds quotes and ends in a backslash, the characters that could break out of a script
// string. The cert fields, split at the bars, come back as answers 4, 5 and 3, and the two dates
// joined by a hyphen as answer 6.
constexpr const char* kQeltovanKey =
    "keytype=1\nlabel=My \"key\"\\\ncert_count=2\n"
    "cert=CN=TALV CA|CN=Zhang San,O=TALV|0a1b2c|2024-01-01|2026-01-01\nservice=1\ndriver=3.1.0\n";

struct KeyInfoCase {
  const char* params;
  Calls expected;
};
void PrintTo(const KeyInfoCase& c, std::ostream* out) { *out << '"' << c.params << '"'; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class KeyInfoTest : public KeyDetectionTest, public ::testing::WithParamInterface<KeyInfoCase> {};

TEST_P(KeyInfoTest, AnswersOfEachNumber) {
  keys.plug(4, kQeltovanKey);
  // keyInfo answers only for a key found earlier, so without this detection the cases would get no
  // calls.
  ASSERT_EQ(operations.detect(), 4);
  operations.keyInfo(page, GetParam().params);
  EXPECT_EQ(page.take(), GetParam().expected);
}

// Number 3 gives four answers, in the order 4, 5, 3, 6; asking for 4, 5 or 6 directly gives none.
// The text is read as a number: " 3" counts as 3, and "abc" as 0, though the answer repeats "abc".
// A number too large to hold gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyInfoTest,
    ::testing::Values(
        KeyInfoCase{"0", {"set_keyinfo(\"0\",\"Qeltovan企业key\")"}},
        KeyInfoCase{"1", {"set_keyinfo(\"1\",\"My \\\"key\\\"\\\\\")"}},
        KeyInfoCase{"2", {"set_keyinfo(\"2\",\"2\")"}},
        KeyInfoCase{"3",
                    {"set_keyinfo(\"4\",\"CN=TALV CA\")", "set_keyinfo(\"5\",\"CN=Zhang San,O=TALV\")",
                     "set_keyinfo(\"3\",\"0a1b2c\")", "set_keyinfo(\"6\",\"2024-01-01-2026-01-01\")"}},
        KeyInfoCase{" 3",
                    {"set_keyinfo(\"4\",\"CN=TALV CA\")", "set_keyinfo(\"5\",\"CN=Zhang San,O=TALV\")",
                     "set_keyinfo(\"3\",\"0a1b2c\")", "set_keyinfo(\"6\",\"2024-01-01-2026-01-01\")"}},
        KeyInfoCase{"4", {}}, KeyInfoCase{"5", {}}, KeyInfoCase{"6", {}},
        KeyInfoCase{"7", {"set_keyinfo(\"7\",\"1\")"}},
        KeyInfoCase{"8", {"set_keyinfo(\"8\",\"3.1.0\")"}},
        KeyInfoCase{"9", {}}, KeyInfoCase{"-1", {}}, KeyInfoCase{"42", {}},
        KeyInfoCase{"99999999999999999999", {}},
        KeyInfoCase{"abc", {"set_keyinfo(\"abc\",\"Qeltovan企业key\")"}}));

// KRN_TALV_Dll's yes-or-no functions return bool: they are called as such, and their answers reach the page.
TEST_F(KeyDetectionTest, KarneloKeyInfoFromItsBooleanFunctions) {
  keys.plug(3, "keytype=0\ncert=TALV CA|TALV,Li Si|00c4|2026-01-01 08:00:00|2028-01-01 08:00:00\nservice=1\n"
               "driver=2.0\n");
  ASSERT_EQ(operations.detect(), 3);
  for (const char* params : {"3", "7", "8"}) operations.keyInfo(page, params);
  EXPECT_THAT(page.take(),
              ElementsAre("set_keyinfo(\"4\",\"TALV CA\")", "set_keyinfo(\"5\",\"TALV,Li Si\")",
                          "set_keyinfo(\"3\",\"00c4\")",
                          "set_keyinfo(\"6\",\"2026-01-01 08:00:00-2028-01-01 08:00:00\")",
                          "set_keyinfo(\"7\",\"1\")", "set_keyinfo(\"8\",\"2.0\")"));
  // The key stays present but has no certificate, service or driver. Numbers 3 and 8 then give no
  // call, while 7 is a yes-or-no question and answers "0".
  keys.setScript(3, "keytype=0\n");
  for (const char* params : {"3", "7", "8"}) operations.keyInfo(page, params);
  EXPECT_THAT(page.take(), ElementsAre("set_keyinfo(\"7\",\"0\")"));
}

// The key is plugged in but detect() has not run, so there is no library in use to ask.
TEST_F(KeyDetectionTest, KeyInfoNeedsAKeyFoundEarlier) {
  keys.plug(4, kQeltovanKey);
  operations.keyInfo(page, "1");
  EXPECT_THAT(page.take(), IsEmpty());
}

TEST_F(KeyDetectionTest, KeyInfoFailuresGiveNoAnswer) {
  keys.plug(2, "keytype=0\nlabel=\nlabel_result=0\n");
  ASSERT_EQ(operations.detect(), 2);
  // A failed or empty text gives no call rather than an empty one. Numbers 7 and 0 below still
  // answer, with "0" and the vendor's name.
  for (const char* params : {"1", "3", "8"}) operations.keyInfo(page, params);
  operations.keyInfo(page, "7");
  operations.keyInfo(page, "0");
  EXPECT_THAT(page.take(), ElementsAre("set_keyinfo(\"7\",\"0\")", "set_keyinfo(\"0\",\"Vemora个人key\")"));
}

TEST_F(KeyDetectionTest, KeyInfoAfterThePullFindsNothing) {
  keys.plug(4, kQeltovanKey);
  ASSERT_EQ(operations.detect(), 4);
  // The key is pulled after the detection. No further detect() runs, yet keyInfo stays silent and
  // keytype() is -1 at the end.
  keys.setScript(4, "keytype=-1\n");
  operations.keyInfo(page, "1");
  EXPECT_THAT(page.take(), IsEmpty());
  EXPECT_EQ(operations.keytype(), -1);
}

TEST_F(KeyDetectionTest, LabelThatIsNotUtf8StillMakesAWellFormedCall) {
  // None of the four bytes before " key" forms a UTF-8 character with its neighbor, so the label
  // arrives with four U+FFFD.
  keys.plug(4, "keytype=0\nlabel=\xd5\xc5\xc8\xfd key\n");
  ASSERT_EQ(operations.detect(), 4);
  operations.keyInfo(page, "1");
  EXPECT_THAT(page.take(), ElementsAre("set_keyinfo(\"1\",\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd key\")"));
}

// With "0" the page hears only of a change: 4 on the first check, nothing on the second, -1 after
// the pull. With "1" it gets js_cycle_check_key() although the key has not changed.
TEST_F(KeyDetectionTest, CheckKeyAnswersOnChange) {
  keys.plug(4, "keytype=0\n");
  operations.checkKey(page, "0");
  EXPECT_THAT(page.take(), ElementsAre("set_key(\"4\")"));
  operations.checkKey(page, "0");
  EXPECT_THAT(page.take(), IsEmpty());
  operations.checkKey(page, "1");
  EXPECT_THAT(page.take(), ElementsAre("js_cycle_check_key()"));
  keys.setScript(4, "keytype=-1\n");
  operations.checkKey(page, "0");
  EXPECT_THAT(page.take(), ElementsAre("set_key(\"-1\")"));
  // The pull does not clear the remembered type; it still names the last key seen.
  EXPECT_EQ(state.lastKeytype, 4);
}

// Qeltovan's library takes const char* texts, KRN_TALV_Dll char*: each is called through its own type.
TEST_F(KeyDetectionTest, PinAndLabelChangesReachTheLibraryInUse) {
  operations.changePin(page, "111111", "222222");
  EXPECT_THAT(page.take(), IsEmpty());  // no library in use
  for (int code : {4, 3}) {
    // The PIN change answers 0 and succeeds, the label change answers -116 and fails, so one pass
    // covers both alerts. The quotes in the new PIN must reach the library unescaped, since it is
    // not script text.
    keys.plug(code, "keytype=0\npin_result=0\nname_result=-116\n");
    ASSERT_EQ(operations.detect(), code);
    operations.changePin(page, "111111", "2'2\"2");
    operations.changeLabel(page, "新名称", "111111");
    EXPECT_THAT(page.take(), ElementsAre("alert('修改成功！')", "alert('修改失败！')")) << code;
    EXPECT_EQ(keys.calls(code), "ChangePIN 111111,2'2\"2\nSetTokenName 新名称,111111\n") << code;
    // Vendor 4 comes before 3 in the detection order, so leaving its key in would make the next
    // round detect 4 again.
    keys.setScript(code, "keytype=-1\n");  // pulled
  }
}

}  // namespace
}  // namespace orvessa
