/*
 * Fills a table of GTK and GLib function pointers from the GTK 3 library already loaded in the
 * process. The result is all or nothing: one missing symbol gives no table, which is why the
 * window code can call the entries without testing each for null.
 */
#include "platform/notice/host_gtk.h"

#include <dlfcn.h>

namespace talv::notice {
namespace {

// F is deduced from the field passed as out, so each symbol is cast to the type its field
// declares; nothing checks that type against the library, so a wrong alias would only show when
// called. complete is only ever cleared, so one miss survives later successes.
template <typename F>
void lookUp(void *library, const char *name, F &out, bool &complete) {
  out = reinterpret_cast<F>(dlsym(library, name));
  if (!out) complete = false;
}

}  // namespace

std::optional<HostGtk> HostGtk::find() {
  // RTLD_NOLOAD: a program without GTK does not get it from us.
  void *gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
  // Also the result when GTK is installed but the program has not loaded it.
  if (!gtk) return std::nullopt;
  HostGtk h;
  bool complete = true;
  lookUp(gtk, "gtk_init_check", h.initCheck, complete);
  lookUp(gtk, "gtk_message_dialog_new", h.dialogNew, complete);
  lookUp(gtk, "gtk_dialog_add_button", h.addButton, complete);
  lookUp(gtk, "gtk_dialog_run", h.run, complete);
  lookUp(gtk, "gtk_widget_destroy", h.destroy, complete);
  // The g_ names belong to GLib, yet GTK's handle finds them because dlsym also searches the
  // libraries that a handle's library depends on.
  lookUp(gtk, "g_main_context_default", h.defaultContext, complete);
  lookUp(gtk, "g_main_context_is_owner", h.isOwner, complete);
  lookUp(gtk, "gtk_window_new", h.windowNew, complete);
  lookUp(gtk, "gtk_window_set_title", h.setTitle, complete);
  lookUp(gtk, "gtk_window_set_modal", h.setModal, complete);
  lookUp(gtk, "gtk_window_set_deletable", h.setDeletable, complete);
  lookUp(gtk, "gtk_window_set_position", h.setPosition, complete);
  lookUp(gtk, "gtk_window_set_default_size", h.setDefaultSize, complete);
  lookUp(gtk, "gtk_window_move", h.move, complete);
  lookUp(gtk, "gtk_window_get_size", h.getSize, complete);
  lookUp(gtk, "gtk_label_set_markup", h.labelSetMarkup, complete);
  lookUp(gtk, "gtk_label_set_line_wrap", h.labelSetLineWrap, complete);
  lookUp(gtk, "gtk_container_set_border_width", h.setBorderWidth, complete);
  lookUp(gtk, "gtk_container_add", h.containerAdd, complete);
  lookUp(gtk, "gtk_widget_show_all", h.showAll, complete);
  lookUp(gtk, "gtk_window_present", h.present, complete);
  lookUp(gtk, "gtk_label_new", h.labelNewText, complete);
  lookUp(gtk, "g_main_loop_new", h.loopNew, complete);
  lookUp(gtk, "g_main_loop_run", h.loopRun, complete);
  lookUp(gtk, "g_main_loop_quit", h.loopQuit, complete);
  lookUp(gtk, "g_main_loop_unref", h.loopUnref, complete);
  lookUp(gtk, "g_idle_add", h.idleAdd, complete);
  lookUp(gtk, "gtk_window_set_decorated", h.setDecorated, complete);
  lookUp(gtk, "gtk_label_set_justify", h.labelSetJustify, complete);
  lookUp(gtk, "gtk_widget_set_size_request", h.setSizeRequest, complete);
  lookUp(gtk, "gtk_fixed_new", h.fixedNew, complete);
  lookUp(gtk, "gtk_fixed_put", h.fixedPut, complete);
  lookUp(gtk, "g_main_context_invoke", h.invoke, complete);
  lookUp(gtk, "g_main_context_iteration", h.iterate, complete);
  lookUp(gtk, "g_signal_connect_data", h.signalConnect, complete);
  // Even with RTLD_NOLOAD, a successful dlopen adds a reference, which has to be given back on
  // both outcomes below.
  dlclose(gtk);  // GTK stays: the program holds it
  if (!complete) return std::nullopt;
  return h;
}

}  // namespace talv::notice
