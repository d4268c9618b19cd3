// Orvessa: the bank's local page in a window, answered through the JavaScript bridge.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/core/self_check.h"
#include "app/gtk/application.h"

namespace {

void printUsage() {
  std::printf(
      "usage: orvessa [--resources DIR] [--trace] [--screenshot FILE] [--no-status-item] [--self-check]\n"
      "  --resources DIR   use DIR as the Resources folder (also ORVESSA_RESOURCES)\n"
      "  --trace           print every script the page receives\n"
      "  --screenshot FILE save the page as PNG once it has started, then quit\n"
      "  --self-check      without a window: start up, answer the page's first requests, print the answers\n");
}

}  // namespace

int main(int argc, char** argv) {
  orvessa::gtk::ApplicationOptions options;
  bool selfCheck = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--resources" && i + 1 < argc) options.resources = argv[++i];
    else if (arg == "--screenshot" && i + 1 < argc) options.screenshot = argv[++i];
    else if (arg == "--trace") options.trace = true;
    else if (arg == "--no-status-item") options.statusItem = false;
    else if (arg == "--self-check") selfCheck = true;
    else {
      printUsage();
      return arg == "--help" ? 0 : 2;
    }
  }
  if (selfCheck) return orvessa::runSelfCheck(options.resources, orvessa::gtk::webEngineVersion);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "orvessa: no display; run it under xvfb-run or use --self-check\n");
    return 2;
  }
  orvessa::gtk::Application app(options);
  if (!app.start()) return 1;
  gtk_main();
  return app.exitCode();
}
