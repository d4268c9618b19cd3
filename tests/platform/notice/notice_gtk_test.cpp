// The notice window drawn with the host program's GTK, under Xvfb: shown and drawn on the main thread before
// the caller blocks, and posted in order from another thread, in both cases gone when its scope ends and not
// before.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/notice/notice_window.h"

namespace talv::notice {
namespace {

constexpr char kTitle[] = "按键确认";

NoticeLayout Layout() {
  NoticeLayout layout;
  layout.title = kTitle;
  layout.markup = "<span font=\"20px\">您将要修改Ukey密码。</span>";
  layout.decorated = false;
  layout.centredText = true;
  layout.pictureX = 100;
  layout.pictureY = 20;
  layout.textTop = 120;
  layout.textHeight = 80;
  return layout;
}

// The visible notice window, or null.
GtkWindow *ShownNotice() {
  GtkWindow *found = nullptr;
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWindow *window = GTK_WINDOW(w->data);
    const char *title = gtk_window_get_title(window);
    if (title != nullptr && std::string(title) == kTitle && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

// Runs the body from GTK's main loop, as the host program calls the library from a GTK callback.
void OnTheMainLoop(const std::function<void()> &body) {
  struct Run {
    GMainLoop *loop;
    const std::function<void()> *body;
  } run{g_main_loop_new(nullptr, FALSE), &body};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto *r = static_cast<Run *>(data);
        (*r->body)();
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
}

TEST(NoticeGtk, OnTheMainThreadTheWindowIsUpBeforeTheCallerBlocks) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  bool shownWhileBlocked = false, decorated = true, goneAfter = false;
  OnTheMainLoop([&] {
    {
      const ScopedNotice notice(Layout());
      // Here the caller would block on the token: the window must already be up and mapped.
      GtkWindow *window = ShownNotice();
      shownWhileBlocked = window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
      decorated = window == nullptr || gtk_window_get_decorated(window);
    }
    goneAfter = ShownNotice() == nullptr;
  });
  EXPECT_TRUE(shownWhileBlocked);
  EXPECT_FALSE(decorated) << "borderless";
  EXPECT_TRUE(goneAfter);
}

// The user cannot close a notice while the operation waits: a window-manager close is refused, and the end of
// the scope destroys the window once (the program runs with G_DEBUG=fatal-criticals, so destroying a window
// already gone aborts it).
TEST(NoticeGtk, AWindowManagerCloseLeavesTheNoticeUpUntilItsScopeEnds) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  bool shown = false, upAfterClose = false, goneAfter = false;
  OnTheMainLoop([&] {
    {
      const ScopedNotice notice(Layout());
      GtkWindow *window = ShownNotice();
      shown = window != nullptr;
      if (window != nullptr) gtk_window_close(window);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      upAfterClose = shown && ShownNotice() == window;
    }
    goneAfter = ShownNotice() == nullptr;
  });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(upAfterClose) << "the close was refused";
  EXPECT_TRUE(goneAfter);
}

struct OtherThreadRun {
  GMainLoop *loop;
  std::atomic<bool> seen{false}, released{false};
  bool goneAfter = false;
};

TEST(NoticeGtk, FromAnotherThreadShowAndHideArePostedInOrder) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  OtherThreadRun run{g_main_loop_new(nullptr, FALSE)};
  std::thread worker([&run] {
    {
      const ScopedNotice notice(Layout());  // returns without waiting for the main thread
      // The token's wait: until the main thread has drawn the window (bounded).
      for (int i = 0; i < 1000 && !run.seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.released = true;
  });
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto *r = static_cast<OtherThreadRun *>(data);
        if (!r->seen) {
          r->seen = ShownNotice() != nullptr;
          return G_SOURCE_CONTINUE;
        }
        if (!r->released) return G_SOURCE_CONTINUE;
        // The hide was posted before the worker let go: it has run by the next pass.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        r->goneAfter = ShownNotice() == nullptr;
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<OtherThreadRun *>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  worker.join();
  g_main_loop_unref(run.loop);
  EXPECT_TRUE(run.seen);
  EXPECT_TRUE(run.goneAfter);
}

}  // namespace
}  // namespace talv::notice
