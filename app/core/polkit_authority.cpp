#include "app/core/polkit_authority.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "app/core/diagnostics.h"

namespace orvessa {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;
// After a cancelled step, how long its end is awaited before it is left to finish on its own.
constexpr std::chrono::milliseconds kCancelGrace{1000};

// The process's start time in clock ticks since boot (field 22 of /proc/self/stat), by which the authority tells
// this process from a later one with the same id.
std::optional<guint64> processStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The program's name (field 2) is in parentheses and may hold spaces: fields are counted after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  guint64 ticks = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

// One asynchronous step on the private context: its result, shared with its callback, which may come after the
// step was given up.
struct Step {
  GObject* object = nullptr;  // the connection, once made
  GVariant* reply = nullptr;
  GError* error = nullptr;
  std::atomic<bool> done{false};
  ~Step() {
    if (object) g_object_unref(object);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }
};
using StepRef = std::shared_ptr<Step>;

StepRef* hold(const StepRef& step) { return new StepRef(step); }

void connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StepRef> step(static_cast<StepRef*>(data));
  (*step)->object = G_OBJECT(g_dbus_connection_new_for_address_finish(result, &(*step)->error));
  (*step)->done = true;
}

void answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StepRef> step(static_cast<StepRef*>(data));
  (*step)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &(*step)->error);
  (*step)->done = true;
}

// Runs the private context until the step is done or its bound has passed; then cancels it and gives it a short
// grace to end. False when it did not end in time (its callback then finds only its own share of the step).
bool runUntilDone(GMainContext* context, const Step& step, GCancellable* cancellable,
                  std::chrono::milliseconds bound) {
  for (std::chrono::milliseconds wait : {bound, kCancelGrace}) {
    gint64 deadline = g_get_monotonic_time() + wait.count() * 1000;
    while (!step.done && g_get_monotonic_time() < deadline) {
      // Wakes at least every 50 ms to look at the clock; the step's callback wakes it earlier.
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    if (step.done) return true;
    g_cancellable_cancel(cancellable);
  }
  return step.done;
}

int milliseconds(std::chrono::milliseconds bound) {
  return bound.count() > INT_MAX ? INT_MAX : static_cast<int>(bound.count());
}

bool isNoAuthority(const GError* error) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string name = remote ? remote : "";
  g_free(remote);
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

GVariant* checkParameters(const std::string& actionId, guint64 startTime, const std::string& cancellationId) {
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(getpid())));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(startTime));
  g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(getuid())));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  return g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, actionId.c_str(), &details,
                       kAllowUserInteraction, cancellationId.c_str());
}

// The question is withdrawn so that the authority closes its prompt; its answer is awaited within the bound.
void withdraw(GMainContext* context, GDBusConnection* connection, const std::string& cancellationId,
              std::chrono::milliseconds bound) {
  auto step = std::make_shared<Step>();
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_call(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface, "CancelCheckAuthorization",
                         g_variant_new("(s)", cancellationId.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         milliseconds(bound), cancellable, answered, hold(step));
  runUntilDone(context, *step, cancellable, bound);
  g_object_unref(cancellable);
}

class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

std::string nextCancellationId() {
  static std::atomic<unsigned> count{0};
  return "orvessa-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

}  // namespace

const char* describe(AuthorityAnswer answer) {
  switch (answer) {
    case AuthorityAnswer::granted: return "granted";
    case AuthorityAnswer::refused: return "refused";
    case AuthorityAnswer::unavailable: return "no authority";
    case AuthorityAnswer::noAnswer: return "no answer in time";
  }
  return "?";
}

AuthorityAnswer checkAuthorizationAllowingInteraction(const std::string& actionId, const AuthorityBounds& bounds) {
  std::optional<guint64> startTime = processStartTime();
  if (!startTime) {
    logLine("authority: this process's start time cannot be read");
    return AuthorityAnswer::unavailable;
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    logLine(std::string("authority: no system bus: ") + error->message);
    g_error_free(error);
    return AuthorityAnswer::unavailable;
  }
  PrivateContext context;
  GCancellable* cancellable = g_cancellable_new();
  auto connecting = std::make_shared<Step>();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, connected, hold(connecting));
  g_free(address);
  bool reached = runUntilDone(context.get(), *connecting, cancellable, bounds.connect);
  g_object_unref(cancellable);
  if (!reached || !connecting->object) {
    logLine("authority: the system bus cannot be reached" +
            (connecting->error ? ": " + shownInLog(connecting->error->message, kLongestLoggedText) : " in time"));
    return AuthorityAnswer::unavailable;
  }
  GDBusConnection* connection = G_DBUS_CONNECTION(connecting->object);
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  const std::string cancellationId = nextCancellationId();
  auto asking = std::make_shared<Step>();
  cancellable = g_cancellable_new();
  // The call's own time-out is the answer's bound; the loop's bound only backs it up.
  g_dbus_connection_call(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface, "CheckAuthorization",
                         checkParameters(actionId, *startTime, cancellationId), G_VARIANT_TYPE("((bba{ss}))"),
                         G_DBUS_CALL_FLAGS_NONE, milliseconds(bounds.answer), cancellable, answered, hold(asking));
  bool ended = runUntilDone(context.get(), *asking, cancellable, bounds.answer + bounds.connect);
  g_object_unref(cancellable);

  AuthorityAnswer answer = AuthorityAnswer::unavailable;
  if (asking->reply) {
    gboolean authorized = FALSE, challenge = FALSE;
    g_variant_get(asking->reply, "((bba{ss}))", &authorized, &challenge, nullptr);
    answer = authorized ? AuthorityAnswer::granted : AuthorityAnswer::refused;
  } else if (!ended || g_error_matches(asking->error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    answer = AuthorityAnswer::noAnswer;
    withdraw(context.get(), connection, cancellationId, bounds.connect);
  } else if (asking->error && !isNoAuthority(asking->error)) {
    logLine("authority: " + shownInLog(asking->error->message, kLongestLoggedText));
    answer = AuthorityAnswer::refused;
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  return answer;
}

}  // namespace orvessa
