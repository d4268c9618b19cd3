/*
 * Plays the token daemon on Unix stream sockets: one listener and one thread per socket, and each
 * thread serves one connection at a time. A request is first recorded, then takes at most one
 * waiting fault, then gets its answer from the management frames, a scripted answer or the slot's
 * emulated token, and the fault decides what goes out last. m_lock guards the listeners and the
 * scripted state, so steps that call a locking method let go of it first. A pipe that becomes
 * readable in Stop ends the threads' waits. ApplyCommand and QueryCommand turn text lines into
 * calls on the same object.
 */
#include "sim/karnelo/fake_tokra_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace talv::sim {

namespace {

// Upper bound of one recv. What a single recv returns is taken as one whole request, and nothing
// is joined across reads.
constexpr size_t kReadRoom = 65536;

// Transport error codes and the context value go out in this order.
void PutU32Be(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Only the slot numbers of the reader list use this order: slot 2 goes out as 02 00 00 00.
void PutU32Le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must have checked that four bytes are there. The first byte is widened before the
// shift because 0x80 or more shifted by 24 does not fit a signed int.
uint32_t GetU32Be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Six bytes in all: code 2 becomes 00 00 00 02 FF FF. The closing FF FF stands where a management
// frame has 90 00.
Bytes TransportError(uint32_t code) {
  Bytes out;
  PutU32Be(out, code);
  out.push_back(0xFF);
  out.push_back(0xFF);
  return out;
}

// Answer of a management frame: the type, the data length, the data, then 90 00.
Bytes Frame(uint8_t type, const Bytes& data) {
  Bytes out;
  // The 5 extra bytes are the type, the two length bytes and the closing 90 00.
  out.reserve(data.size() + 5);  // one allocation
  out.push_back(type);
  // High byte first, so 300 bytes of data give 01 2C. Two bytes hold lengths up to 65535.
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// Loops because one send may take only part of a large buffer. An error other than an interruption
// or a full buffer ends it silently, as when the client has already gone.
void SendAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the whole process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd entry{fd, POLLOUT, 0};
      poll(&entry, 1, 100);
    } else {
      return;
    }
  }
}

}  // namespace

// Opens nothing: readers, tokens, scripts and faults can be set up before Start creates the
// sockets.
FakeTokraDaemon::FakeTokraDaemon(std::string folder) : m_folder(std::move(folder)) {}

// Destroying a std::thread that is still joinable ends the program, so the threads must be joined
// before the members go.
FakeTokraDaemon::~FakeTokraDaemon() { Stop(); }

// With the folder /tmp/x, slot 3 maps to /tmp/x/.KRN_TALV_3.sock and slot 0 to
// /tmp/x/.KRN_TALV.sock.
std::string FakeTokraDaemon::SocketPath(uint32_t slot) const {
  if (slot == kManagementSocket) return m_folder + "/.KRN_TALV.sock";
  return m_folder + "/.KRN_TALV_" + std::to_string(slot) + ".sock";
}

void FakeTokraDaemon::Start() {
  // The exchange makes a second Start a no-op, and Stop uses the same flag the other way round.
  if (m_running.exchange(true)) return;
  // The pipe must exist before the first Listen, as each serving thread polls its read end.
  if (pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("fake daemon: pipe");
  Listen(kManagementSocket);
  // Works on a copy because Listen takes m_lock itself and std::mutex cannot be locked twice by
  // one thread.
  std::vector<uint32_t> readers;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    readers = m_readers;
  }
  for (uint32_t slot : readers) Listen(slot);
}

// The single byte written to the pipe is never read, so the read end stays readable and wakes all
// threads, however many there are.
void FakeTokraDaemon::Stop() {
  if (!m_running.exchange(false)) return;
  (void)!write(m_wake[1], "x", 1);
  // The list is moved out under the lock, but the joins run without it: a thread in the middle of
  // a request may still need m_lock to finish.
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    listeners.swap(m_listeners);
  }
  for (Listener& l : listeners) {
    if (l.thread.joinable()) l.thread.join();
    // Closed only after the join, since the thread polls and accepts on this descriptor until it
    // ends.
    close(l.fd);
    unlink(SocketPath(l.slot).c_str());
  }
  // Last of all, because the threads joined above were polling the read end.
  close(m_wake[0]);
  close(m_wake[1]);
  m_wake[0] = m_wake[1] = -1;
}

// A slot that already has a listener is left alone, so SetReaders and AddToken may name the same
// slot again.
void FakeTokraDaemon::Listen(uint32_t slot) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const Listener& l : m_listeners) {
      if (l.slot == slot) return;
    }
  }
  const std::string path = SocketPath(slot);
  struct stat info {};
  // A socket file left over from an earlier run would make bind fail with "address in use". Only a
  // socket is removed; another kind of file at that path stays and makes bind fail.
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which comes from the zeroed address because
  // the copy below leaves it out.
  if (fd < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("fake daemon: socket " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    throw std::runtime_error("fake daemon: cannot listen on " + path + ": " + std::strerror(errno));
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_listeners.push_back(Listener{slot, fd, std::thread([this, slot, fd] { Serve(slot, fd); })});
}

// Answers true when fd has something to report and false when the daemon is stopping or poll
// fails.
bool FakeTokraDaemon::WaitReadable(int fd) {
  pollfd entries[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
  for (;;) {
    int n = poll(entries, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first, so Stop wins even when a client keeps sending.
    if (n < 0 || (entries[1].revents & POLLIN)) return false;
    // A hang-up or error counts as readable too; the recv or accept that follows then reports it.
    if (entries[0].revents) return true;
  }
}

// A connection is served to its end before the next accept, so further clients of this socket wait
// in the listen queue.
void FakeTokraDaemon::Serve(uint32_t slot, int listenFd) {
  while (m_running.load() && WaitReadable(listenFd)) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(slot, fd);
    close(fd);
  }
}

void FakeTokraDaemon::ServeConnection(uint32_t slot, int fd) {
  std::vector<uint8_t> buffer(kReadRoom);
  while (WaitReadable(fd)) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client closed its side. Serve then closes the descriptor and accepts the next
    // client.
    if (n <= 0) return;
    Bytes request(buffer.begin(), buffer.begin() + n);
    // Delay is only a starting value; `faulted` tells whether a fault was really taken.
    Fault fault{FaultKind::Delay};
    bool faulted = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // Recorded before anything is answered, so Requests also lists those that a fault leaves
      // without an answer.
      m_requests[slot].push_back(request);
      // One fault is used up per request, in the order of injection. The lock ends with this block
      // because AnswerFor takes it again.
      auto& pending = m_faults[slot];
      if (!pending.empty()) {
        fault = pending.front();
        pending.erase(pending.begin());
        faulted = true;
      }
    }
    // Computed even when a fault will discard it: a scripted answer is still used up and the token
    // still carries out the command, as if only the reply had been lost.
    Bytes answer = AnswerFor(slot, request);
    if (faulted) {
      switch (fault.kind) {
        case FaultKind::TransportError:
          answer = TransportError(fault.code);
          break;
        case FaultKind::CloseAfterRequest:
          return;
        case FaultKind::NoAnswer:
          continue;
        case FaultKind::Oversized:
          // Filler that ends in 90 00 like a good answer: size 5 gives 5A 5A 5A 90 00. It goes
          // through SendAll and skips the kMaxAnswer check below, which would replace it with a
          // transport error.
          answer.assign(fault.size, 0x5A);
          if (answer.size() >= 2) answer[answer.size() - 2] = 0x90, answer.back() = 0x00;
          SendAll(fd, answer);
          continue;
        case FaultKind::OneByte:
          answer.resize(1);
          break;
        case FaultKind::Delay:
          // Sleeps in the socket's only thread, so other clients of the slot wait as well, and so
          // does a Stop that is joining it.
          std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
          break;
      }
    }
    // One answer, one write, as the client reads it in one go.
    if (answer.size() > kMaxAnswer) answer = TransportError(0x00000002);
    (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

// A script matches only the same slot and exactly the same bytes; next comes the token, then 6D
// 00. The lock is held through Transmit so that ConfigureToken cannot change the token in the
// middle of a command.
Bytes FakeTokraDaemon::AnswerFor(uint32_t slot, const Bytes& request) {
  if (slot == kManagementSocket) return ManagementAnswer(request);
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_scripts.find({slot, request});
  if (found == m_scripts.end() || found->second.empty()) {
    auto token = m_tokens.find(slot);
    return token != m_tokens.end() ? token->second->Transmit(request) : Bytes{0x6D, 0x00};
  }
  Bytes answer = found->second.front();
  // The last answer is kept, so with A and B scripted the client gets A, B, B and so on.
  if (found->second.size() > 1) found->second.erase(found->second.begin());
  return answer;
}

// A request is a type, a big-endian length and exactly that many payload bytes. 01 00 04 00 00 00
// 02 asks for the presence of slot 2: 3 + 4 = 7 bytes. Any other total gets transport error 1.
Bytes FakeTokraDaemon::ManagementAnswer(const Bytes& request) {
  if (request.size() < 3) return TransportError(0x00000001);
  const uint8_t type = request[0];
  const size_t length = (static_cast<size_t>(request[1]) << 8) | request[2];
  if (request.size() != 3 + length) return TransportError(0x00000001);
  const uint8_t* payload = request.data() + 3;
  std::lock_guard<std::mutex> hold(m_lock);
  switch (type) {
    case 0x07: {
      Bytes data;
      PutU32Be(data, m_context);
      return Frame(type, data);
    }
    case 0x00: {
      Bytes data;
      // Readers 1 and 2 give the data 01 00 00 00 02 00 00 00, four bytes per slot.
      for (uint32_t slot : m_readers) PutU32Le(data, slot);
      return Frame(type, data);
    }
    case 0x01: {
      if (length < 4) return TransportError(0x00000001);
      // Only the first four payload bytes are used. A slot without an entry counts as absent.
      auto found = m_present.find(GetU32Be(payload));
      return Frame(type, Bytes{static_cast<uint8_t>(found != m_present.end() && found->second ? 1 : 0)});
    }
    case 0x04: {
      if (length != 9) return TransportError(0x00000001);
      // The offset is the last four of the nine bytes and serves as an index into m_events. Past
      // the end the answer is an empty frame whose type is 08 instead of 04.
      const uint32_t offset = GetU32Be(payload + 5);
      if (offset >= m_events.size()) return Bytes{0x08, 0x00, 0x00, 0x90, 0x00};
      return Frame(type, m_events[offset]);
    }
    case 0x06: {
      if (length != kEventRecordSize) return TransportError(0x00000001);
      Bytes record(payload, payload + length);
      // Kept apart from m_events: records written by a client show up in AppendedEvents and are
      // not served back by type 04.
      m_appended.push_back(record);
      return Frame(type, Bytes{});
    }
    default:
      return TransportError(0x00000001);
  }
}

void FakeTokraDaemon::SetReaders(const std::vector<uint32_t>& slots, bool serveSlots) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_readers = slots;
    // emplace leaves an existing entry alone, so a presence set earlier survives a new reader
    // list.
    for (uint32_t slot : slots) m_present.emplace(slot, true);
  }
  // Outside the lock, as Listen takes it. Before Start nothing is opened here; Start serves the
  // stored list.
  if (serveSlots && m_running.load()) {
    for (uint32_t slot : slots) Listen(slot);
  }
}

void FakeTokraDaemon::SetPresent(uint32_t slot, bool present) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_present[slot] = present;
}

void FakeTokraDaemon::AddToken(uint32_t slot) {
  bool added = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // An existing token keeps its state, and the slot's presence is then left as it was.
    if (m_tokens.count(slot) == 0) {
      m_tokens[slot] = std::make_unique<FakeTokraToken>();
      if (std::find(m_readers.begin(), m_readers.end(), slot) == m_readers.end()) m_readers.push_back(slot);
      m_present[slot] = true;
      added = true;
    }
  }
  if (added && m_running.load()) Listen(slot);
}

// The change runs with m_lock held, so it must not call the daemon's own methods, which would lock
// again.
void FakeTokraDaemon::ConfigureToken(uint32_t slot, const std::function<void(FakeTokraToken&)>& change) {
  AddToken(slot);
  std::lock_guard<std::mutex> hold(m_lock);
  change(*m_tokens[slot]);
}

void FakeTokraDaemon::SetContext(uint32_t value) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_context = value;
}

void FakeTokraDaemon::PushEvent(Bytes record) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The event about to be stored at index 0 carries 1, the index of the one after it, so a client
  // can walk the list from record to record.
  const uint32_t next = static_cast<uint32_t>(m_events.size() + 1);
  if (record.size() >= 12) {
    for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<uint8_t>(next >> (8 * i));
  }
  m_events.push_back(std::move(record));
}

std::vector<Bytes> FakeTokraDaemon::AppendedEvents() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_appended;
}

// If the last answer is already repeating, it is given once more before the one added here.
void FakeTokraDaemon::ScriptAnswer(uint32_t slot, const Bytes& command, const Bytes& answer) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_scripts[{slot, command}].push_back(answer);
}

void FakeTokraDaemon::InjectFault(uint32_t socket, Fault fault) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_faults[socket].push_back(fault);
}

std::vector<Bytes> FakeTokraDaemon::Requests(uint32_t socket) const {
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_requests.find(socket);
  return found == m_requests.end() ? std::vector<Bytes>{} : found->second;
}

// `high` holds the first digit of a pair, or -1 between pairs: "a5" gives 10 << 4 | 5 = 0xA5.
// Spaces and colons are skipped anywhere, even inside a pair.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':') continue;
    else throw std::invalid_argument("not hexadecimal: " + hex);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of digits: " + hex);
  return out;
}

// Words are split at white space, so hex arguments may contain colons but no spaces. Exceptions,
// such as those from FromHex or from opening a socket, come back as the error text.
std::string ApplyCommand(FakeTokraDaemon& daemon, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  try {
    if (verb == "readers") {
      std::vector<uint32_t> slots;
      uint32_t slot;
      while (in >> slot) slots.push_back(slot);
      // "readers" with no numbers sets an empty list.
      daemon.SetReaders(slots);
    } else if (verb == "present") {
      uint32_t slot;
      int on;
      if (!(in >> slot >> on)) return "usage: present <slot> 0|1";
      daemon.SetPresent(slot, on != 0);
    } else if (verb == "context") {
      uint32_t value;
      if (!(in >> value)) return "usage: context <value>";
      daemon.SetContext(value);
    } else if (verb == "event") {
      std::string hex;
      if (!(in >> hex)) return "usage: event <hex>";
      daemon.PushEvent(FromHex(hex));
    } else if (verb == "answer") {
      uint32_t slot;
      std::string command, answer;
      if (!(in >> slot >> command >> answer)) return "usage: answer <slot> <command hex> <answer hex>";
      daemon.ScriptAnswer(slot, FromHex(command), FromHex(answer));
    } else if (verb == "fault") {
      uint32_t socket;
      std::string kind;
      if (!(in >> socket >> kind)) return "usage: fault <socket> <kind> [value]";
      Fault fault{FaultKind::Delay};
      if (kind == "transport") {
        fault.kind = FaultKind::TransportError;
        // The code is read as hex, unlike the size and the delay.
        if (!(in >> std::hex >> fault.code)) return "usage: fault <socket> transport <code hex>";
      } else if (kind == "close") {
        fault.kind = FaultKind::CloseAfterRequest;
      } else if (kind == "silent") {
        fault.kind = FaultKind::NoAnswer;
      } else if (kind == "oversized") {
        fault.kind = FaultKind::Oversized;
        if (!(in >> fault.size)) return "usage: fault <socket> oversized <size>";
      } else if (kind == "onebyte") {
        fault.kind = FaultKind::OneByte;
      } else if (kind == "delay") {
        if (!(in >> fault.delayMs)) return "usage: fault <socket> delay <ms>";
      } else {
        return "unknown fault: " + kind;
      }
      daemon.InjectFault(socket, fault);
    } else if (verb == "token") {
      uint32_t slot;
      if (!(in >> slot)) return "usage: token <slot>";
      daemon.AddToken(slot);
    } else if (verb == "label" || verb == "serial" || verb == "model") {
      uint32_t slot;
      if (!(in >> slot)) return "usage: " + verb + " <slot> <text>";
      std::string text;
      // Takes the rest of the line, so the text may contain spaces.
      std::getline(in >> std::ws, text);
      daemon.ConfigureToken(slot, [&](FakeTokraToken& t) {
        if (verb == "label") t.SetLabel(text);
        else if (verb == "serial") t.SetSerial(text);
        else t.SetModel(text);
      });
    } else if (verb == "pin") {
      // Read as 32-bit numbers because extracting into a uint8_t would take a single character:
      // "3" would become 0x33.
      uint32_t slot, flag, maximum, left;
      std::string who;
      if (!(in >> slot >> who >> flag >> maximum >> left) || (who != "user" && who != "so"))
        return "usage: pin <slot> user|so <flag> <maximum> <left>";
      daemon.ConfigureToken(slot, [&](FakeTokraToken& t) {
        t.SetPinStatus(who == "user", static_cast<uint8_t>(flag), static_cast<uint8_t>(maximum),
                       static_cast<uint8_t>(left));
      });
    } else if (verb == "userpin") {
      uint32_t slot;
      std::string pin;
      if (!(in >> slot >> pin)) return "usage: userpin <slot> <text>";
      daemon.ConfigureToken(slot, [&](FakeTokraToken& t) { t.SetUserPin(pin); });
    } else if (verb == "button") {
      // The number of polls is optional and stays 0 when left out.
      uint32_t slot, polls = 0;
      std::string how;
      if (!(in >> slot >> how)) return "usage: button <slot> press|refuse|cancel|never [polls]";
      in >> polls;
      FakeTokraToken::Button button;
      if (how == "press") button = FakeTokraToken::Button::Press;
      else if (how == "refuse") button = FakeTokraToken::Button::Refuse;
      else if (how == "cancel") button = FakeTokraToken::Button::Cancel;
      else if (how == "never") button = FakeTokraToken::Button::Never;
      else return "unknown button: " + how;
      daemon.ConfigureToken(slot, [&](FakeTokraToken& t) { t.SetButton(button, polls); });
    } else if (verb == "rsapin" || verb == "feature" || verb == "rsabits") {
      uint32_t slot, value;
      // "feature 1 10" passes 16, while "rsabits 1 10" passes 10.
      if (!(in >> slot) || !(verb == "feature" ? (in >> std::hex >> value) : (in >> value)))
        return "usage: " + verb + " <slot> <value>";
      daemon.ConfigureToken(slot, [&](FakeTokraToken& t) {
        if (verb == "rsapin") t.SetRsaPinProtection(value != 0);
        else if (verb == "feature") t.SetFeatures(value);
        else t.SetRsaBits(static_cast<int>(value));
      });
    } else if (verb == "setting") {
      uint32_t slot, first, second;
      if (!(in >> slot >> first >> second)) return "usage: setting <slot> <byte 1> <byte 2>";
      daemon.ConfigureToken(slot, [&](FakeTokraToken& t) {
        t.SetSettings(static_cast<uint8_t>(first), static_cast<uint8_t>(second));
      });
    } else if (verb == "container" || verb == "key" || verb == "cert" || verb == "p11fault") {
      // the fake PKCS#11 module's part of a shared fixture
    } else if (!verb.empty() && verb[0] != '#') {
      // Blank lines and lines that start with # count as success.
      return "unknown command: " + verb;
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Two matching requests with 3 and 16 data bytes give "ok 2 3 16", and no match gives "ok 0".
std::string QueryCommand(const FakeTokraDaemon& daemon, const std::string& line) {
  std::istringstream in(line);
  std::string verb, prefixHex;
  uint32_t slot = 0;
  if (!(in >> verb) || verb != "sent") return "";
  if (!(in >> slot >> prefixHex)) return "error usage: sent <slot> <prefix hex>";
  Bytes prefix;
  try {
    prefix = FromHex(prefixHex);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  std::string lengths;
  size_t count = 0;
  for (const Bytes& request : daemon.Requests(slot)) {
    // The length test comes first, because std::equal would read past the end of a request shorter
    // than the prefix.
    if (request.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), request.begin())) continue;
    ++count;
    TokenBytes data;
    FakeTokraToken::CommandData(request, data);
    lengths += ' ';
    lengths += std::to_string(data.size());
  }
  return "ok " + std::to_string(count) + lengths;
}

}  // namespace talv::sim
