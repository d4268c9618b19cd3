// Orvessa: the bank's local page in a window, answered through the JavaScript bridge.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/core/self_check.h"
#include "app/gtk/application.h"

namespace {

void printUsage() {
  std::printf(
      "usage: orvessa [--resources DIR] [--bank-host HOST] [--trace] [--screenshot FILE] [--no-status-item]\n"
      "               [--screenshot-tab TAB] [--self-check]\n"
      "  --resources DIR   use DIR as the Resources folder (also ORVESSA_RESOURCES)\n"
      "  --bank-host HOST  the bank's server (also ORVESSA_BANK_HOST or the bank_host setting; the default,\n"
      "                    ebank.talv.example, is a placeholder); the component list and help page are\n"
      "                    fetched from it unless ORVESSA_ITEM_LIST_URL / ORVESSA_HELP_URL name others\n"
      "  --trace           print every script the page receives\n"
      "  --screenshot FILE save the page as PNG once it has started, then quit\n"
      "  --screenshot-tab TAB  with --screenshot: open the page's tab TAB first (system, key, components,\n"
      "                    settings); the key tab is saved once the key's label and certificate are shown\n"
      "  --self-check      without a window: start up, fetch the component list over the network, answer the\n"
      "                    page's first requests and print the answers; exits with 1 when a check fails\n");
}

struct Running {
  orvessa::gtk::Application app;
  bool started = false;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  orvessa::gtk::ApplicationOptions options;
  bool selfCheck = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--resources" && i + 1 < argc) options.resources = argv[++i];
    // The setting is read with the others, from the environment; the option only sets it for this run.
    else if (arg == "--bank-host" && i + 1 < argc) setenv("ORVESSA_BANK_HOST", argv[++i], 1);
    else if (arg == "--screenshot" && i + 1 < argc) options.screenshot = argv[++i];
    else if (arg == "--screenshot-tab" && i + 1 < argc) options.screenshotTab = argv[++i];
    else if (arg == "--trace") options.trace = true;
    else if (arg == "--no-status-item") options.statusItem = false;
    else if (arg == "--self-check") selfCheck = true;
    else {
      printUsage();
      return arg == "--help" ? 0 : 2;
    }
  }
  if (selfCheck) {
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
