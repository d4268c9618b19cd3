/*
 * Turns the program's arguments into a CommandLine and checks it before anything acts on it.
 * parseCommandLine stores each option as it meets it, then checks what depends on the whole line:
 * the bank host and the screenshot options. A problem becomes text in error rather than an exit,
 * so the caller looks at error first, then at help, and hands a bad line to refuseCommandLine. The
 * tab list is kept once and serves the check, its message and the usage text.
 */
#include "app/gtk/command_line.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "app/core/app_config.h"

namespace orvessa::gtk {
namespace {

// The page's tabs, by the names its tab buttons carry (data-tab in Palindor.html).
constexpr const char* kScreenshotTabs[] = {"system", "key", "components", "settings"};

// Joins the tabs with ", " between them and none in front, giving "system, key, components,
// settings".
std::string tabNames() {
  std::string names;
  for (const char* tab : kScreenshotTabs) names += (names.empty() ? "" : ", ") + std::string(tab);
  return names;
}

// Why the line's screenshot options do not go together; empty when they do.
std::string screenshotProblem(const ApplicationOptions& options) {
  // A line without a tab has nothing to check, so --screenshot alone is fine; a tab without a file
  // is refused before its name is looked up.
  if (options.screenshotTab.empty()) return {};
  if (options.screenshot.empty()) return "--screenshot-tab needs --screenshot FILE";
  for (const char* tab : kScreenshotTabs) {
    if (options.screenshotTab == tab) return {};
  }
  return "--screenshot-tab: the page has no tab '" + options.screenshotTab + "'; its tabs are " + tabNames();
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  ApplicationOptions& options = line.options;
  // The first error or --help ends the loop, so arguments after it are not looked at.
  for (int i = 1; i < argc && line.error.empty() && !line.help; ++i) {
    const std::string arg = argv[i];
    // The options that take a value: where the value goes.
    const std::pair<const char*, std::function<void(const char*)>> valued[] = {
        {"--resources", [&](const char* v) { options.resources = v; }},
        {"--bank-host", [&](const char* v) { line.bankHost = v; }},
        {"--screenshot", [&](const char* v) { options.screenshot = v; }},
        {"--screenshot-tab", [&](const char* v) { options.screenshotTab = v; }},
    };
    // The whole argument must match, so "--bank-host=x" is an unknown option; the value is the
    // next argument.
    auto takesValue = std::find_if(std::begin(valued), std::end(valued), [&](const auto& o) { return arg == o.first; });
    if (takesValue != std::end(valued)) {
      // The value is taken whatever it looks like, and ++i keeps the loop from reading it again as
      // an option.
      if (i + 1 >= argc) line.error = arg + " needs a value";
      else takesValue->second(argv[++i]);
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--no-status-item") {
      options.statusItem = false;
    } else if (arg == "--self-check") {
      line.selfCheck = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else {
      line.error = "unknown option " + arg;
    }
  }
  // Checked after the loop, so when the option is repeated only the last host counts.
  if (line.error.empty() && line.bankHost) {
    if (std::string problem = bankHostProblem(*line.bankHost); !problem.empty()) line.error = "--bank-host: " + problem;
  }
  // Skipped for --help, so "--screenshot-tab key --help" still prints the help.
  if (line.error.empty() && !line.help) line.error = screenshotProblem(options);
  return line;
}

void printUsage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: orvessa [--resources DIR] [--bank-host HOST] [--trace] [--screenshot FILE] [--no-status-item]\n"
      "               [--screenshot-tab TAB] [--self-check] [-h|--help]\n"
      "  --resources DIR   use DIR as the Resources folder (also ORVESSA_RESOURCES)\n"
      "  --bank-host HOST  the bank's server, a host name or address with an optional :port (also\n"
      "                    ORVESSA_BANK_HOST or the bank_host setting; the default, ebank.talv.example, is a\n"
      "                    placeholder); the component list and help page are fetched from it unless\n"
      "                    ORVESSA_ITEM_LIST_URL / ORVESSA_HELP_URL name others. A server whose certificate\n"
      "                    comes from a private CA needs that CA: the ca_file setting or ORVESSA_CA_FILE\n"
      "  --trace           print every script the page receives, and the run's trace lines\n"
      "  --screenshot FILE save the page as PNG once it has started, then quit\n"
      "  --screenshot-tab TAB\n"
      "                    with --screenshot: open the page's tab TAB first, one of:\n"
      "                    %s; the key tab is saved once the key's label and\n"
      "                    certificate are shown, or at once when no key is plugged in (exit status 1)\n"
      "  --self-check      without a window: start up, fetch the component list over the network, answer the\n"
      "                    page's first requests and print the answers; exits with 1 when a check fails\n"
      "  -h, --help        print this help\n",
      tabNames().c_str());
}

int refuseCommandLine(const std::string& error) {
  std::fprintf(stderr, "orvessa: %s\n(orvessa --help describes the options)\n", error.c_str());
  return 2;
}

}  // namespace orvessa::gtk
