// Orvessa: the bank's local page in a window, answered through the JavaScript bridge.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/core/self_check.h"
#include "app/gtk/application.h"
#include "app/gtk/command_line.h"

namespace {

struct Running {
  orvessa::gtk::Application app;
  bool started = false;
  bool failed = false;
};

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
  if (line.selfCheck) {
    std::printf("self-check: fetches the component list from the bank's server over the network "
                "(--bank-host or ORVESSA_ITEM_LIST_URL names the server)\n");
    return orvessa::runSelfCheck(options.resources, orvessa::gtk::webEngineVersion);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "orvessa: no display; run it under xvfb-run or use --self-check\n");
    return 2;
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
