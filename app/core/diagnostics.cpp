#include "app/core/diagnostics.h"

#include <syslog.h>

#include <cstdio>
#include <string>

#include "app/core/js_text.h"
#include "platform/text/shown_in_log.h"

namespace orvessa {

void logLine(std::string_view line) {
  std::string text(line);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  syslog(LOG_INFO, "%s", text.c_str());
}

void printPageScript(std::string_view script) {
  std::printf("page <- %s\n", scriptShownOnTerminal(script).c_str());
  std::fflush(stdout);
}

std::string shownInLog(std::string_view text, size_t longest) { return talv::text::ShownInLog(text, longest); }

}  // namespace orvessa
