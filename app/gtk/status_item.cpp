/*
 * Builds the indicator and its two-entry menu, whose entries call the functions given to the
 * constructor: one brings the window to the front, the other quits. The entries hold a plain
 * pointer to the item, so it must outlive any click on them.
 */
#include "app/gtk/status_item.h"

#include <libayatana-appindicator/app-indicator.h>

namespace orvessa::gtk {

StatusItem::StatusItem(const std::filesystem::path& imageFolder, std::function<void()> bringToFront,
                       std::function<void()> quit)
    : bringToFront_(std::move(bringToFront)), quit_(std::move(quit)) {
  menu_ = gtk_menu_new();
  // Makes the floating menu this object's own, to be released in the destructor.
  g_object_ref_sink(menu_);
  GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
  GtkWidget* leave = gtk_menu_item_new_with_label("退出");
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     static_cast<StatusItem*>(self)->bringToFront_();
                   }),
                   this);
  g_signal_connect(leave, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     static_cast<StatusItem*>(self)->quit_();
                   }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), leave);
  // Menu entries start hidden, so they are shown here along with the menu.
  gtk_widget_show_all(menu_);

  // "tuopan" is an icon name without an ending; imageFolder is the extra folder where it is looked
  // up.
  AppIndicator* indicator = app_indicator_new_with_path("orvessa", "tuopan", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        imageFolder.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator, "Orvessa");
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  // A middle click (or the desktop's primary action) brings the window to the front at once.
  app_indicator_set_secondary_activate_target(indicator, show);
  indicator_ = G_OBJECT(indicator);
}

StatusItem::~StatusItem() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

}  // namespace orvessa::gtk
