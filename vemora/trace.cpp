/*
 * Passes a line to the installed sink, or to syslog when there is none. The mutex stays held
 * during the sink's call, so a sink must not call traceLine or setTraceSink itself.
 */
#include "vemora/trace.h"

#include <syslog.h>

#include <mutex>

namespace vemora {
namespace {

std::mutex sinkMutex;
TraceSink &sink() {
  static TraceSink current;
  return current;
}

}  // namespace

void traceLine(const std::string &line) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  if (sink())
    sink()(line);
  else
    syslog(LOG_WARNING, "libVEMOUkeyAPI: %s", line.c_str());
}

void setTraceSink(TraceSink replacement) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sink() = std::move(replacement);
}

}  // namespace vemora
