/*
 * Plays polkit's authority on the bus at a given address, from a thread of its own running a GLib
 * main loop. The constructor starts the thread and waits until it has tried to take the polkit
 * name; bus calls then reach check and withdraw, which record what arrived and answer by the
 * chosen behaviour. The records and start flags are shared with the caller under one mutex, with a
 * condition variable to wake waiters. The destructor stops the loop and joins the thread before
 * the state goes.
 */
#include "sim/polkit/fake_authority.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace talv::sim {
namespace {

constexpr const char* kName = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
// GDBus checks calls against this description before onCall sees them, so the handlers can unpack
// their arguments with fixed formats.
constexpr const char* kInterfaceXml =
    "<node><interface name='org.freedesktop.PolicyKit1.Authority'>"
    "<method name='CheckAuthorization'>"
    "<arg type='(sa{sv})' name='subject' direction='in'/><arg type='s' name='action_id' direction='in'/>"
    "<arg type='a{ss}' name='details' direction='in'/><arg type='u' name='flags' direction='in'/>"
    "<arg type='s' name='cancellation_id' direction='in'/><arg type='(bba{ss})' name='result' direction='out'/>"
    "</method>"
    "<method name='CancelCheckAuthorization'><arg type='s' name='cancellation_id' direction='in'/></method>"
    "</interface></node>";
constexpr const char* kCancelled = "org.freedesktop.PolicyKit1.Error.Cancelled";
constexpr guint32 kAllowUserInteraction = 1;

// What the authority itself knows of a process: the time it started (clock ticks after boot, field 22 of its
// stat file, counted after the name in parentheses) and the user owning it.
struct ProcessFacts {
  uint64_t startTime = 0;
  uint32_t uid = 0;
};

std::optional<ProcessFacts> processFacts(uint32_t pid) {
  std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream in(folder + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name can itself hold spaces and parentheses, so the last one marks its end: in "42 (a) b)
  // S 1" the fields resume at S. For a process that is gone the text is empty and nothing is
  // found.
  size_t afterName = text.rfind(')');
  struct stat owner {};
  if (afterName == std::string::npos || stat(folder.c_str(), &owner) != 0) return std::nullopt;
  ProcessFacts facts;
  facts.uid = owner.st_uid;
  // Starred conversions are not counted, so a return of 1 means field 22 was reached: one
  // character, 18 numbers, then the ticks.
  unsigned long long ticks = 0;
  // Fields 3 to 21 are skipped.
  if (std::sscanf(text.c_str() + afterName + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) != 1) {
    return std::nullopt;
  }
  facts.startTime = ticks;
  return facts;
}

// A subject as polkit checks one: the process exists, started when the subject says, and belongs to its user.
bool subjectIsTheProcess(const FakePolkitAuthority::Question& question) {
  std::optional<ProcessFacts> facts = processFacts(question.pid);
  // The start time tells the process from a later one that got the same pid. A subject that leaves
  // out its start time or uid fails.
  return facts && question.startTime && *question.startTime == facts->startTime && question.uid &&
         *question.uid == static_cast<int32_t>(facts->uid);
}

}  // namespace

struct FakePolkitAuthority::State {
  std::string address;
  Behaviour behaviour;
  std::string expectedAction;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ready = false;
  std::vector<Question> questions;
  std::vector<std::string> withdrawals;
  // Questions left unanswered, by cancellation id (only the server's thread touches these).
  std::vector<std::pair<std::string, GDBusMethodInvocation*>> held;

  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void serve() {
    // Makes GDBus deliver the object's calls to this context, so onCall runs on this thread and
    // held needs no lock. It has to precede the registration.
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint registration = 0;
    bool named = false;
    if (connection) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
      static const GDBusInterfaceVTable vtable{&State::onCall, nullptr, nullptr, {}};
      // Registered before the name is requested, so whoever sees the name owned finds the object
      // there.
      registration =
          g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // 4: do not queue; 1: the primary owner.
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // If the name is already owned the bus answers 3, named stays false and the loop is never
        // run.
        named = registration != 0 && result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set on the failure paths too, so the constructor wakes at once instead of waiting out its
      // ten seconds.
      started = true;
      ready = named;
    }
    changed.notify_all();
    if (named) g_main_loop_run(loop);
    // Callers still waiting get an error rather than silence. Returning it also gives up the
    // invocation, so held is only cleared afterwards.
    for (auto& [id, invocation] : held) {
      g_dbus_method_invocation_return_dbus_error(invocation, kCancelled, "the authority stopped");
    }
    held.clear();
    if (connection) {
      if (registration) g_dbus_connection_unregister_object(connection, registration);
      // Replies are queued for sending; without the flush, closing could lose the errors just
      // returned.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "CancelCheckAuthorization") == 0) {
      self->withdraw(parameters, invocation);
    } else {
      self->check(parameters, invocation);
    }
  }

  void check(GVariant* parameters, GDBusMethodInvocation* invocation) {
    Question question;
    GVariant* subject = nullptr;
    const gchar* action = nullptr;
    const gchar* cancellationId = nullptr;
    // The & strings point into parameters, the @ value is a new reference to release, and the null
    // skips the details argument.
    g_variant_get(parameters, "(@(sa{sv})&s@a{ss}u&s)", &subject, &action, nullptr, &question.flags,
                  &cancellationId);
    question.action = action;
    question.cancellationId = cancellationId;
    const gchar* kind = nullptr;
    GVariant* details = nullptr;
    g_variant_get(subject, "(&s@a{sv})", &kind, &details);
    question.subjectKind = kind;
    g_variant_lookup(details, "pid", "u", &question.pid);
  // An entry that is absent or of the wrong type makes the lookup return false, so the field stays
  // unset rather than zero.
  guint64 startTime = 0;
  if (g_variant_lookup(details, "start-time", "t", &startTime)) question.startTime = startTime;
  gint32 uid = 0;
  if (g_variant_lookup(details, "uid", "i", &uid)) question.uid = uid;
    g_variant_unref(details);
    g_variant_unref(subject);
    {
      std::lock_guard<std::mutex> lock(mutex);
      questions.push_back(question);
    }
    changed.notify_all();
    if (behaviour == Behaviour::neverAnswer) {
      // The invocation stays open until withdraw or the end of serve answers it.
      held.emplace_back(question.cancellationId, invocation);
      return;
    }
    // Flags are tested by bit: 1 and 3 allow interaction, 0 and 2 do not. The process is looked up
    // last, only when the rest fits.
    bool granted = behaviour == Behaviour::grant && question.action == expectedAction &&
                   (question.flags & kAllowUserInteraction) != 0 && question.subjectKind == "unix-process" &&
                   subjectIsTheProcess(question);
    // The outer parentheses are the tuple of out arguments, the inner ones the result: authorised
    // or not, no challenge, no details. A refusal is thus a normal answer, not an error.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("((bb@a{ss}))", granted, FALSE, g_variant_new_array(G_VARIANT_TYPE("{ss}"),
                                                                                       nullptr, 0)));
  }

  void withdraw(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    std::string cancellationId = id;
    // Answers the first held question with this id; the break is needed because erase invalidates
    // the iterator. An id that matches nothing is still confirmed and recorded.
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->first != cancellationId) continue;
      g_dbus_method_invocation_return_dbus_error(it->second, kCancelled, "the question was withdrawn");
      held.erase(it);
      break;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex);
      withdrawals.push_back(cancellationId);
    }
    changed.notify_all();
  }
};

FakePolkitAuthority::FakePolkitAuthority(const std::string& busAddress, Behaviour behaviour,
                                         std::string expectedAction)
    : state_(std::make_unique<State>()) {
  state_->address = busAddress;
  state_->behaviour = behaviour;
  state_->expectedAction = std::move(expectedAction);
  // Started only once the fields above are set, since the thread reads them without the lock.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->started; });
}

FakePolkitAuthority::~FakePolkitAuthority() {
  // The quit is queued in the loop's own context, so it also takes effect when the loop has not
  // begun to run yet, where a direct quit would be lost.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
}

bool FakePolkitAuthority::ready() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ready;
}

std::vector<FakePolkitAuthority::Question> FakePolkitAuthority::questions(size_t count,
                                                                         std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Returns after bound at the latest with whatever has arrived, so the list can be shorter or
  // longer than count; a count of 0 does not wait.
  state_->changed.wait_for(lock, bound, [&] { return state_->questions.size() >= count; });
  return state_->questions;
}

std::vector<std::string> FakePolkitAuthority::withdrawals(size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // An id shows up here only after withdraw has returned its replies, so a held question it
  // matched has been answered by then.
  state_->changed.wait_for(lock, bound, [&] { return state_->withdrawals.size() >= count; });
  return state_->withdrawals;
}

}  // namespace talv::sim
