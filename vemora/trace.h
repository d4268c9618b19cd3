// Lines for the system log about what the library refused and why (a settings file it ignored, a channel it
// could not set up), so that an administrator can tell a missing setting from a faulty token. They go to
// syslog with the library's name; tests replace the sink. No line ever carries a key, a PIN or a secret.
#pragma once

#include <functional>
#include <string>

namespace vemora {

void traceLine(const std::string &line);

// Replaces where the lines go; an empty sink restores the system log.
using TraceSink = std::function<void(const std::string &line)>;
void setTraceSink(TraceSink sink);

}  // namespace vemora
