// Button scripts as the control interface and the demo give them.
#include "sim/fatcard/button.h"

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

// Checks the button script parser and then the button that plays its steps. A script becomes a
// list of steps, each with a number of busy polls and an action, parted by semicolons or line
// ends. Queued steps are used up by polling, and the mode decides what a poll gives when none is
// left.
TEST(FatCardButtonScript, ParsesStepsAndRefusesTheRest) {
    auto steps = parseButtonScript("busy 3 press; refuse\ntimeout;busy 1 renew; status 63C2");
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 5u);
    EXPECT_EQ((*steps)[0].busyPolls, 3u);
    EXPECT_EQ((*steps)[0].action, UserAction::Press);
    EXPECT_EQ((*steps)[2].action, UserAction::TimeOut);
    EXPECT_EQ((*steps)[3].action, UserAction::Renew);
    EXPECT_EQ((*steps)[4].status, 0x63C2);
    // One bad step refuses the whole script: a status needs four hex digits, and a busy count must
    // be there and not be negative.
    for (const char* bad : {"push", "busy press", "busy -1 press", "status 63C", "status XYZW", "press now"})
        EXPECT_FALSE(parseButtonScript(bad)) << bad;
    // An empty script is valid and has no steps, which is not the same as a refusal.
    EXPECT_TRUE(parseButtonScript("")->empty());
}

TEST(FatCardButtonScript, ManualButtonStaysBusyUntilToldAndAutoPressActsAtOnce) {
    Button b;
    EXPECT_FALSE(b.poll().busy);  // automatic press by default
    b.setMode(Button::Mode::Manual);
    EXPECT_TRUE(b.poll().busy);
    b.queue(*parseButtonScript("busy 1 refuse"));
    EXPECT_TRUE(b.poll().busy);
    Button::Decision d = b.poll();
    EXPECT_FALSE(d.busy);
    EXPECT_EQ(d.action, UserAction::Refuse);
    // The refusal was used up by the poll before, so the manual button is busy again instead of
    // repeating it.
    EXPECT_TRUE(b.poll().busy);
}

}  // namespace
}  // namespace sim::fatcard
