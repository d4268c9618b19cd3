#include "app/gtk/message_box.h"

#include <gtk/gtk.h>

namespace orvessa {

int ShowMessagebox(const std::string& title, const std::string& message, const std::string& first,
                   const std::string& second, const std::string& third) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  // The buttons' answers count in the order they are shown. Their titles are shown as given: an underscore is
  // no mnemonic ("Save_As" stays "Save_As"), and a title that names a stock item ("gtk-ok") is no stock item.
  int buttons = 0;
  for (const std::string* label : {&first, &second, &third}) {
    if (buttons > 0 && label->empty()) continue;
    GtkWidget* button = gtk_button_new_with_label(label->c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, ++buttons);
  }
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response >= 1 && response <= buttons ? response : 0;
}

}  // namespace orvessa
