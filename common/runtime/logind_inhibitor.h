// systemd-logind's "idle" inhibitor over the system D-Bus: while its file descriptor is open, the machine
// does not go to idle sleep.
#pragma once

#include <string>

namespace qe {

// Takes an idle inhibitor ("block") for `who` with the reason `why`; answers its descriptor, or -1 with the
// reason in *failure (no system bus, no logind, refused). The call waits at most half a second.
int TakeIdleInhibitor(const char *who, const char *why, std::string *failure);

}  // namespace qe
