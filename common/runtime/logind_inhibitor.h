// systemd-logind's "idle" inhibitor over the system D-Bus: while its file descriptor is open, the machine
// does not go to idle sleep.
#pragma once

#include <string>

namespace qe {

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, or the standard socket.
std::string SystemBusAddress();

// Takes an idle inhibitor ("block") for `who` with the reason `why` from logind on the bus at `address`;
// answers its descriptor, or -1 with the reason in *failure (no system bus, no logind, refused). The calls
// wait at most half a second each, but libdbus's connect and handshake have no bound of their own: a bus
// that accepts and never answers, or whose listen queue is full, keeps this waiting. Callers run it on a
// thread of its own.
int TakeIdleInhibitor(const std::string &address, const char *who, const char *why, std::string *failure);

}  // namespace qe
