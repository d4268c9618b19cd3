/*
 * Runs the library's GTK alert in a real main loop and answers it from a timer, so no user is
 * needed. An idle callback calls showAlert, which returns only once the dialog is answered.
 * Meanwhile the timer looks every 20 ms for a visible message dialog, records its text and button
 * in the shared Seen and sends the OK response; the callback then quits the loop. A second test
 * calls showAlert from another thread and expects no dialog.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <thread>

#include "vemora/ui/vemora_ui.h"

namespace {

struct Seen {
  std::string text, button;
  GMainLoop *loop = nullptr;
};

// Finds the alert among the top-level windows, notes its text and button, and presses the button.
gboolean pressWhenShown(gpointer data) {
  Seen *seen = static_cast<Seen *>(data);
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar *text = nullptr;
    g_object_get(w->data, "text", &text, nullptr);
    seen->text = text ? text : "";
    g_free(text);
    GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    seen->button = button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    // The list belongs to the caller but the windows in it do not, so only the list is freed, on
    // both ways out.
    g_list_free(windows);
    return G_SOURCE_REMOVE;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

TEST(HostGtkUi, AlertShowsTheTextWithOneButtonOnTheMainThread) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  Seen seen;
  seen.loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(20, pressWhenShown, &seen);
  g_idle_add(
      [](gpointer data) -> gboolean {
        vemora::HostGtkUi().showAlert("银钥匣密码连续输错10次已被锁定，需到网点进行更换。");
        g_main_loop_quit(static_cast<Seen *>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      &seen);
  g_main_loop_run(seen.loop);
  g_main_loop_unref(seen.loop);
  // The alert puts a line break before the text it was given.
  EXPECT_EQ("\n银钥匣密码连续输错10次已被锁定，需到网点进行更换。", seen.text);
  EXPECT_EQ("确   定", seen.button);
}

TEST(HostGtkUi, OffTheMainThreadNothingIsShown) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::thread other([] { vemora::HostGtkUi().showAlert("not shown"); });
  other.join();
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next) EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)));
  g_list_free(windows);
}

}  // namespace
