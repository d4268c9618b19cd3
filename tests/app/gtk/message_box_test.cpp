// The message box under Xvfb: the buttons it shows for the titles given, and the answer for each way it ends.
#include "app/gtk/message_box.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvessa {
namespace {

// What the test saw of the open dialog, and how it ended it: press = the n-th button shown, 0 = close it.
struct Seen {
  int press = 0;
  bool found = false;
  bool modal = false;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string text, secondary;
  std::vector<std::string> buttons;
};

GtkDialog* OpenMessageDialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_DIALOG(w->data);
  }
  g_list_free(windows);
  return found;
}

// The text a button shows on screen: that of the label inside it (a mnemonic's underscore is not shown).
std::string ShownText(GtkWidget* button) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  return GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

// Runs inside the dialog's own loop: reads the dialog, then presses a button or closes it.
gboolean ActOnDialog(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GtkDialog* dialog = OpenMessageDialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;  // not shown yet: look again when the loop is idle
  seen->found = true;
  seen->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  gchar *text = nullptr, *secondary = nullptr;
  g_object_get(dialog, "message-type", &seen->type, "text", &text, "secondary-text", &secondary, nullptr);
  seen->text = text ? text : "";
  seen->secondary = secondary ? secondary : "";
  g_free(text);
  g_free(secondary);
  for (int response = 1; response <= 4; ++response) {
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response)) {
      seen->buttons.emplace_back(ShownText(button));
    }
  }
  if (seen->press > 0) {
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, seen->press)));
  } else {
    gtk_window_close(GTK_WINDOW(dialog));
  }
  return G_SOURCE_REMOVE;
}

TEST(MessageBox, ShowsTheButtonsWithTitlesAndAnswersThePressedOne) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
  struct Case {
    std::string first, second, third;
    int press;  // the n-th button shown; 0 closes the dialog
    std::vector<std::string> buttons;
    int answer;
  } cases[] = {
      {"确定", "", "", 1, {"确定"}, 1},
      {"是", "否", "取消", 1, {"是", "否", "取消"}, 1},
      {"是", "否", "取消", 2, {"是", "否", "取消"}, 2},
      {"是", "否", "取消", 3, {"是", "否", "取消"}, 3},
      {"是", "否", "", 2, {"是", "否"}, 2},
      {"是", "", "取消", 2, {"是", "取消"}, 2},
      {"是", "否", "取消", 0, {"是", "否", "取消"}, 0},
      {"确定", "", "", 0, {"确定"}, 0},
      // Titles are shown as given, underscores included.
      {"Save_As", "_Cancel", "a__b", 3, {"Save_As", "_Cancel", "a__b"}, 3},
      // A title that is also a stock item's id is shown as that text, not as the stock item.
      {"gtk-ok", "gtk-cancel", "gtk-yes", 1, {"gtk-ok", "gtk-cancel", "gtk-yes"}, 1},
  };
  for (const Case& c : cases) {
    Seen seen;
    seen.press = c.press;
    g_idle_add(ActOnDialog, &seen);
    int answer = ShowMessagebox("标题", "消息 <b>not markup</b>", c.first, c.second, c.third);
    SCOPED_TRACE(c.first + "/" + c.second + "/" + c.third + " press " + std::to_string(c.press));
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.buttons, c.buttons);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(seen.text, "标题");
    EXPECT_EQ(seen.secondary, "消息 <b>not markup</b>");
    EXPECT_EQ(OpenMessageDialog(), nullptr) << "the dialog is gone once it answered";
  }
}

}  // namespace
}  // namespace orvessa
