#include "common/runtime/logind_inhibitor.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace qe {
namespace {

constexpr int kCallTimeoutMs = 500;

struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  std::string Text() const { return dbus_error_is_set(&e) ? std::string(e.name) + ": " + e.message : "unknown"; }
};

// A private connection of our own: the library never touches a shared connection of its host process.
struct Connection {
  DBusConnection *c = nullptr;
  ~Connection() {
    if (c == nullptr) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};

struct Message {
  DBusMessage *m = nullptr;
  ~Message() {
    if (m != nullptr) dbus_message_unref(m);
  }
};

// Opens a private connection to the system bus and says Hello within the call bound (the library's own
// registration would wait up to 25 seconds for a bus that does not answer).
bool OpenSystemBus(const std::string &address, Connection &bus, std::string *failure) {
  Error error;
  bus.c = dbus_connection_open_private(address.c_str(), &error.e);
  if (bus.c == nullptr) {
    *failure = "no system bus (" + error.Text() + ")";
    return false;
  }
  // A bus that goes away must never end the host process.
  dbus_connection_set_exit_on_disconnect(bus.c, FALSE);
  Message hello, welcome;
  hello.m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (hello.m != nullptr)
    welcome.m = dbus_connection_send_with_reply_and_block(bus.c, hello.m, kCallTimeoutMs, &error.e);
  const char *name = nullptr;
  if (welcome.m == nullptr ||
      !dbus_message_get_args(welcome.m, &error.e, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      !dbus_bus_set_unique_name(bus.c, name)) {
    *failure = "the system bus does not answer (" + error.Text() + ")";
    return false;
  }
  return true;
}

}  // namespace

std::string SystemBusAddress() {
  const char *named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return named != nullptr && named[0] != '\0' ? named : "unix:path=/run/dbus/system_bus_socket";
}

int TakeIdleInhibitor(const std::string &address, const char *who, const char *why, std::string *failure) {
  Connection bus;
  if (!OpenSystemBus(address, bus, failure)) return -1;
  Error error;
  Message call;
  call.m = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "Inhibit");
  const char *what = "idle", *mode = "block";
  if (call.m == nullptr || !dbus_message_append_args(call.m, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                                     DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                                                     DBUS_TYPE_INVALID)) {
    *failure = "no memory";
    return -1;
  }
  Message reply;
  reply.m = dbus_connection_send_with_reply_and_block(bus.c, call.m, kCallTimeoutMs, &error.e);
  if (reply.m == nullptr) {
    *failure = "no logind (" + error.Text() + ")";
    return -1;
  }
  int fd = -1;
  if (!dbus_message_get_args(reply.m, &error.e, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID) || fd < 0) {
    *failure = "logind answered without a descriptor (" + error.Text() + ")";
    return -1;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace qe
