#include "app/core/diagnostics.h"

#include <syslog.h>

#include <cstdio>
#include <string>

namespace orvessa {

void logLine(std::string_view line) {
  std::string text(line);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  syslog(LOG_INFO, "%s", text.c_str());
}

}  // namespace orvessa
