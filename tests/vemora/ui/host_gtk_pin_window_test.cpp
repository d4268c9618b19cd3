// The PIN-change window through the host program's GTK under Xvfb: shown with its title and notice while
// the change runs on its own thread, closed by the change's answer and by nothing else.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"
#include "vemora/exports/key_helper_exports.h"
#include "vemora/facade/ukey_manager.h"
#include "vemora/ui/vemora_ui.h"

namespace {

struct Seen {
  std::string title, markupText;
  bool visibleDuringChange = false;
};

// The visible top-level window other than dialogs, or null.
GtkWindow *shownWindow() {
  GtkWindow *found = nullptr;
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && !GTK_IS_DIALOG(w->data)) found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

// The shown window's title and its label's text.
void look(Seen &seen) {
  GtkWindow *window = shownWindow();
  if (!window) return;
  seen.visibleDuringChange = true;
  const char *title = gtk_window_get_title(window);
  seen.title = title ? title : "";
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(window));
  if (child && GTK_IS_LABEL(child)) seen.markupText = gtk_label_get_text(GTK_LABEL(child));
}

TEST(HostGtkPinWindow, ShownWhileTheChangeRunsAndClosedByItsAnswer) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  vemora::PinWindowRequest request;
  request.title = "修改银钥匣密码";
  request.notice = "您将要修改银钥匣密码\r\n•点击“确认”按键将进行银钥匣密码的修改；\r\n•点击“取消”将撤销此次操作。";
  request.params = {vemora::ByteString("12345678"), vemora::ByteString("abcdefgh")};
  struct Run {
    vemora::PinWindowRequest request;
    Seen seen;
    std::atomic<bool> looked{false};
    std::optional<int> result;
    int mode = 0;
    GMainLoop *loop = nullptr;
  } run;
  run.request = request;
  run.loop = g_main_loop_new(nullptr, FALSE);
  // While the change thread waits, the main loop looks at the window, then lets the change answer.
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        Run *r = static_cast<Run *>(data);
        look(r->seen);
        r->looked = true;
        return G_SOURCE_REMOVE;
      },
      &run);
  // Called from the running main loop, as the host program calls ChangePIN from a GTK callback.
  g_idle_add(
      [](gpointer data) -> gboolean {
        Run *r = static_cast<Run *>(data);
        r->result = vemora::HostGtkUi().runPinWindow(r->request, [r](int m, const std::vector<vemora::ByteString> &params) {
          r->mode = m;
          while (!r->looked) std::this_thread::yield();
          return params.size() == 2 && params[1] == "abcdefgh" ? 0x30C4 : -1;
        });
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  std::optional<int> result = run.result;
  Seen &seen = run.seen;
  int mode = run.mode;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(0x30C4, *result) << "the change's answer, whatever it is";
  EXPECT_EQ(1, mode);
  EXPECT_TRUE(seen.visibleDuringChange);
  EXPECT_EQ("修改银钥匣密码", seen.title);
  EXPECT_EQ("您将要修改银钥匣密码\n•点击“确认”按键将进行银钥匣密码的修改；\n•点击“取消”将撤销此次操作。", seen.markupText);
  while (gtk_events_pending()) gtk_main_iteration();
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next) EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->data))) << "closed";
  g_list_free(windows);
}

// The user cannot close the window while the token waits: a window-manager close is refused, the window
// stays up until the change answers, and the window is then destroyed once (the program runs with
// G_DEBUG=fatal-criticals, so a destroy of a window already gone aborts it).
TEST(HostGtkPinWindow, AWindowManagerCloseLeavesTheWindowUpUntilTheAnswer) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Run {
    vemora::PinWindowRequest request;
    GtkWindow *closed = nullptr;
    bool upAfterClose = false;
    std::atomic<bool> released{false};
    std::optional<int> result;
    GMainLoop *loop = nullptr;
  } run;
  run.request.title = "修改银钥匣密码";
  run.request.notice = "请在银钥匣上确认";
  run.loop = g_main_loop_new(nullptr, FALSE);
  // In the window's own loop: ask the window to close as the window manager does, let the close run, look
  // whether the window is still up, then let the change answer.
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        Run *r = static_cast<Run *>(data);
        r->closed = shownWindow();
        if (!r->closed) return G_SOURCE_CONTINUE;
        gtk_window_close(r->closed);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        r->upAfterClose = shownWindow() == r->closed;
        r->released = true;
        return G_SOURCE_REMOVE;
      },
      &run);
  g_idle_add(
      [](gpointer data) -> gboolean {
        Run *r = static_cast<Run *>(data);
        r->result = vemora::HostGtkUi().runPinWindow(r->request, [r](int, const std::vector<vemora::ByteString> &) {
          while (!r->released) std::this_thread::yield();
          return 0x30C2;
        });
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  ASSERT_NE(nullptr, run.closed) << "the window was shown";
  EXPECT_TRUE(run.upAfterClose) << "the close was refused";
  EXPECT_EQ(std::optional<int>(0x30C2), run.result) << "the change's answer";
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(nullptr, shownWindow()) << "closed by the answer";
}

TEST(HostGtkPinWindow, OffTheMainThreadThereIsNoWindowAndNoChange) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  bool called = false;
  std::optional<int> result = 0;
  std::thread other([&] {
    result = vemora::HostGtkUi().runPinWindow({}, [&](int, const std::vector<vemora::ByteString> &) {
      called = true;
      return 0;
    });
  });
  other.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(called);
}

// ChangePIN from the host program's main loop with the library's own GTK window, against the fake monitor
// and the token emulator: the window is up while the token waits for the user's confirmation.
TEST(HostGtkPinWindow, ChangePinRunsThroughTheWindow) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  char tmpl[] = "/tmp/vemora-gtk-pin-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  setenv("VEMO_PORT_DIR", folder.c_str(), 1);
  setenv("VEMO_LOCK_DIR", (folder + "/lock").c_str(), 1);
  setenv("VEMO_PIN_POLL_INTERVAL_MS", "10", 1);
  vemora::installUi(nullptr);
  vemora::VMUkeyManager::sharedManager(true);
  talv::sim::vemora::FakeMonitor monitor(folder);
  auto token = std::make_shared<talv::sim::vemora::EmulatedToken>();
  token->setConfirmPolls(3);
  monitor.addToken("VEMO-A", token);
  ASSERT_TRUE(monitor.start());
  struct Run {
    int result = -1, tries = -1;
    GMainLoop *loop = nullptr;
  } run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(
      [](gpointer data) -> gboolean {
        Run *r = static_cast<Run *>(data);
        r->result = ChangePIN("12345678", "abcd1234", &r->tries);
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  EXPECT_EQ(0, run.result);
  EXPECT_EQ("abcd1234", token->userPin());
  EXPECT_EQ(10, run.tries);
  vemora::VMUkeyManager::sharedManager(true);
  monitor.stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
