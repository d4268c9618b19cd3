// Without GTK in the process the notice layer is headless: nothing is shown, an alert answers as dismissed,
// and a notice's scope is harmless. The window itself is drawn in the libraries' tests under Xvfb.
#include "platform/notice/notice_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talv::notice {
namespace {

TEST(NoticeWindow, WithoutGtkNothingIsShown) {
  ASSERT_FALSE(HostGtk::find().has_value()) << "this program does not load GTK";
  NoticeLayout layout;
  layout.markup = "act on the token";
  EXPECT_EQ(CurrentNoticeBackend().Show(layout), nullptr);
  CurrentNoticeBackend().Hide(nullptr);
  EXPECT_FALSE(ShowAlert("text", "OK"));
  std::thread other([&] { const ScopedNotice notice(layout); });
  other.join();
}

TEST(NoticeWindow, AnInstalledBackendServesEveryScope) {
  struct Recorder final : NoticeBackend {
    void *Show(const NoticeLayout &layout) override {
      calls.push_back("show " + layout.title);
      return this;
    }
    void Hide(void *shown) override { calls.push_back(shown == this ? "hide" : "hide of another"); }
    std::vector<std::string> calls;
  } recorder;
  NoticeBackend *previous = InstallNoticeBackend(&recorder);
  {
    NoticeLayout layout;
    layout.title = "t";
    const ScopedNotice notice(layout);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"show t"});
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"show t", "hide"}));
  EXPECT_EQ(InstallNoticeBackend(previous), &recorder);
  EXPECT_NE(&CurrentNoticeBackend(), &recorder);
}

}  // namespace
}  // namespace talv::notice
