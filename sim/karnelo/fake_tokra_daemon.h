// Fake of the outside token daemon: serves the management socket and one socket per slot in a folder,
// answers from a scripted state (reader list, presence, events, slot answers) and injects faults on demand.
// Each socket is served by its own thread, one connection at a time, so the connections of a slot are
// served in order while different slots run in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/karnelo/fake_tokra_token.h"

namespace talv::sim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kManagementSocket = 0;  // the management socket in fault and request calls
inline constexpr size_t kMaxAnswer = 16384;       // every regular answer goes out in one write of at most this
inline constexpr size_t kEventRecordSize = 332;

enum class FaultKind {
  TransportError,     // the 6-byte form [code u32 big-endian][FF FF]
  CloseAfterRequest,  // read the request, close without answering
  NoAnswer,           // read the request, never answer (the connection stays open)
  Oversized,          // an answer of `size` bytes (more than the client's read limit), written in full
  OneByte,            // only the first byte of the regular answer
  Delay,              // the regular answer after `delayMs`
};

struct Fault {
  FaultKind kind;
  uint32_t code = 0;
  uint32_t delayMs = 0;
  size_t size = 0;
};

class FakeTokraDaemon {
 public:
  explicit FakeTokraDaemon(std::string folder);
  ~FakeTokraDaemon();
  FakeTokraDaemon(const FakeTokraDaemon&) = delete;
  FakeTokraDaemon& operator=(const FakeTokraDaemon&) = delete;

  // Listens on the management socket and on the sockets of the slots set so far.
  void Start();
  void Stop();

  std::string SocketPath(uint32_t slot) const;  // slot 0: the management socket

  // The reader list; with serveSlots each new slot also gets its socket. A list longer than any client
  // expects is allowed on purpose.
  void SetReaders(const std::vector<uint32_t>& slots, bool serveSlots = true);
  void SetPresent(uint32_t slot, bool present);
  // Puts an emulated token behind the slot (added to the reader list and served). Scripted answers still
  // take precedence over the token's own.
  void AddToken(uint32_t slot);
  // Runs the change on the slot's token (added first when there is none) under the daemon's lock.
  void ConfigureToken(uint32_t slot, const std::function<void(FakeTokraToken&)>& change);
  void SetContext(uint32_t value);
  // Queues an event; its u32 at offset 8 (little-endian) becomes the next event's offset when the record
  // is long enough. Records of any length may be queued, to play a daemon that sends too much.
  void PushEvent(Bytes record);
  std::vector<Bytes> AppendedEvents() const;

  // Answer of a slot socket for exactly this command. Several answers for one command are given in turn;
  // the last one repeats. Commands without a script are answered 6D 00.
  void ScriptAnswer(uint32_t slot, const Bytes& command, const Bytes& answer);
  // Applies to the next request on that socket (kManagementSocket or a slot).
  void InjectFault(uint32_t socket, Fault fault);
  // Every request received on that socket, in order.
  std::vector<Bytes> Requests(uint32_t socket) const;

 private:
  struct Listener {
    uint32_t slot;
    int fd;
    std::thread thread;
  };

  void Listen(uint32_t slot);
  void Serve(uint32_t slot, int listenFd);
  void ServeConnection(uint32_t slot, int fd);
  bool WaitReadable(int fd);
  Bytes AnswerFor(uint32_t slot, const Bytes& request);
  Bytes ManagementAnswer(const Bytes& request);

  std::string m_folder;
  mutable std::mutex m_lock;
  std::vector<Listener> m_listeners;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_running{false};

  std::vector<uint32_t> m_readers;
  std::map<uint32_t, bool> m_present;
  uint32_t m_context = 0x00000001;
  std::vector<Bytes> m_events;
  std::vector<Bytes> m_appended;
  std::map<std::pair<uint32_t, Bytes>, std::vector<Bytes>> m_scripts;
  std::map<uint32_t, std::vector<Fault>> m_faults;
  std::map<uint32_t, std::vector<Bytes>> m_requests;
  std::map<uint32_t, std::unique_ptr<FakeTokraToken>> m_tokens;
};

// Parses one line of the fake's command language and applies it; answers "" on success or an error text.
//   readers <slot>...           present <slot> 0|1          context <value>
//   event <hex>                 answer <slot> <command hex> <answer hex>
//   fault <socket> transport <code> | close | silent | oversized <size> | onebyte | delay <ms>
//   token <slot>                label <slot> <text>         serial <slot> <16 characters>
//   model <slot> <4 digits>     pin <slot> user|so <flag> <maximum> <left>
//   setting <slot> <byte 1> <byte 2>
//   userpin <slot> <text>       button <slot> press|refuse|cancel|never [polls that still wait]
//   rsapin <slot> 0|1           feature <slot> <hex word>   rsabits <slot> <bits>
// Lines of the fake PKCS#11 module (container, key, cert, p11fault) are accepted and left to it, so both
// read one fixture file.
std::string ApplyCommand(FakeTokraDaemon& daemon, const std::string& line);
// Answers a query line ("ok ..." or "error ..."), or "" when the line is no query:
//   sent <slot> <prefix hex>    "ok <count> <data length>...": the slot's requests that begin with the
//                               prefix, each with the length of its command data
std::string QueryCommand(const FakeTokraDaemon& daemon, const std::string& line);

Bytes FromHex(const std::string& hex);  // throws std::invalid_argument on a malformed text

}  // namespace talv::sim
