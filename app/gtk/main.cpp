// Orvessa: the bank's local page in a window, answered through the JavaScript bridge.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/core/diagnostics.h"
#include "app/core/self_check.h"
#include "app/gtk/application.h"
#include "app/gtk/command_line.h"

namespace {

struct Running {
  orvessa::gtk::Application app;
  bool started = false;
  bool failed = false;
};

// The line said when the X server goes away under the running program, made while the display is still there.
std::string lostDisplayLine;

// Instead of GDK's handler, which ends the program as silently: the X server is gone (Xvfb stopped, the session
// ended), so the program ends at once with a line that says so. Only _exit: exit handlers would still talk to
// the display.
int displayLost(Display*) {
  ssize_t ignored = write(STDERR_FILENO, lostDisplayLine.data(), lostDisplayLine.size());
  (void)ignored;
  _exit(1);
}

// Which display could not be opened, as the environment named it.
std::string displayProblem() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    if (!named.empty()) named += ", ";
    named += std::string(variable) + "=" + value;
  }
  if (named.empty()) return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return "cannot open the display " + named;
}

}  // namespace

int main(int argc, char** argv) {
  orvessa::gtk::CommandLine line = orvessa::gtk::parseCommandLine(argc, argv);
  if (!line.error.empty()) return orvessa::gtk::refuseCommandLine(line.error);
  if (line.help) {
    orvessa::gtk::printUsage(stdout);
    return 0;
  }
  // The setting is read with the others, from the environment; the option only sets it for this run.
  if (line.bankHost) setenv("ORVESSA_BANK_HOST", line.bankHost->c_str(), 1);
  orvessa::gtk::ApplicationOptions& options = line.options;
  orvessa::traceLines(options.trace);
  if (line.selfCheck) {
    std::printf("self-check: fetches the component list from the bank's server over the network "
                "(--bank-host or ORVESSA_ITEM_LIST_URL names the server)\n");
    return orvessa::runSelfCheck(options.resources, orvessa::gtk::webEngineVersion);
  }
  // Only the desktop's own display servers: GTK's HTML5 backend, tried last, would make ~/.cache for its socket
  // on a machine without a display before it gave up.
  if (!std::getenv("GDK_BACKEND")) gdk_set_allowed_backends("wayland,x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "orvessa: %s; run it under xvfb-run or use --self-check\n", displayProblem().c_str());
    return 2;
  }
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
    lostDisplayLine = std::string("orvessa: lost the display DISPLAY=") + gdk_display_get_name(display) + "; ending\n";
    XSetIOErrorHandler(displayLost);
  }
  // One Orvessa per session: starting it again brings the running one's window to the front. Without a session
  // bus every start runs on its own. A screenshot run is always a run of its own.
  GApplicationFlags flags = options.screenshot.empty() ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  GtkApplication* gtkApp = gtk_application_new("cn.talv.Orvessa", flags);
  options.quit = [gtkApp] { g_application_quit(G_APPLICATION(gtkApp)); };
  Running running{orvessa::gtk::Application(options)};
  g_signal_connect(gtkApp, "activate", G_CALLBACK(+[](GtkApplication* gtkApp, gpointer data) {
                     auto* running = static_cast<Running*>(data);
                     if (running->started) {
                       running->app.bringToFront();
                       return;
                     }
                     running->started = true;
                     if (!running->app.start()) {
                       running->failed = true;
                       return;
                     }
                     // The window keeps the application alive while it is hidden in the status area.
                     gtk_application_add_window(gtkApp, running->app.window());
                   }),
                   &running);
  int status = g_application_run(G_APPLICATION(gtkApp), 0, nullptr);
  g_object_unref(gtkApp);
  if (running.failed) return 1;
  return status != 0 ? status : running.app.exitCode();
}
