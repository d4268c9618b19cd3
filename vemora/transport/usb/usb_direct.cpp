/*
 * Turns a command into a series of bulk transfers on a token found by enumeration. listNames fills
 * the entry table, connect claims an entry's interface, and exchange then works on that entry
 * through a BoundedPipe; sendCommand builds on exchange and splits the data from the status word.
 * The calls must come in that order, since a handle is just an entry number that works only while
 * its entry is open, and a new enumeration closes them all. mutex_ guards the table and the
 * backend and is held for a whole exchange, so the transfers of two commands do not mix.
 */
#include "vemora/transport/usb/usb_direct.h"

#include <cstdio>

#include "vemora/settings.h"
#include "vemora/transport/direct/direct_clock.h"
#include "vemora/transport/usb/bulk_only_frame.h"

namespace vemora {
namespace {

using talv::usb::UsbStatus;

// Guards the static factory, which mutex_ cannot cover. listNames takes this lock while holding
// mutex_, so code that holds factoryMutex must not call the instance's locking methods.
std::mutex factoryMutex;
VMUsbDirect::BackendFactory backendFactory;

DirectStatus fromUsb(UsbStatus status) {
  switch (status) {
    case UsbStatus::Ok: return DirectStatus::Ok;
    case UsbStatus::NoDevice: return DirectStatus::Unplugged;
    case UsbStatus::Timeout: return DirectStatus::TimedOut;
    default: return DirectStatus::TransferFailed;
  }
}

// The transfers of one exchange, each bounded by what is left of the exchange's limit.
class BoundedPipe {
 public:
  // Keeps references only: the device handle and the deadline must outlive the pipe.
  BoundedPipe(talv::usb::IUsbDeviceHandle &device, u8 in, u8 out, const Deadline &deadline)
      : device_(device), in_(in), out_(out), deadline_(deadline) {}

  DirectStatus send(std::span<const u8> bytes) {
    if (deadline_.passed()) return DirectStatus::TimedOut;
    // Bulk takes a writable buffer for both directions, so the read-only bytes are copied.
    std::vector<u8> copy(bytes.begin(), bytes.end());
    int actual = 0;
    UsbStatus s = device_.Bulk(out_, copy.data(), static_cast<int>(copy.size()),
                               deadline_.transferTimeoutMs(VMUsbDirect::kTransferTimeoutMs), &actual);
    if (s != UsbStatus::Ok) return fromUsb(s);
    // A transfer that reports Ok but moved fewer bytes than asked counts as failed, since the
    // token would hold only part of a wrapper or command.
    return actual == static_cast<int>(copy.size()) ? DirectStatus::Ok : DirectStatus::TransferFailed;
  }

  DirectStatus receive(size_t room, std::vector<u8> &bytes) {
    if (deadline_.passed()) return DirectStatus::TimedOut;
    bytes.assign(room, 0);
    int actual = 0;
    UsbStatus s = device_.Bulk(in_, bytes.data(), static_cast<int>(room),
                               deadline_.transferTimeoutMs(VMUsbDirect::kTransferTimeoutMs), &actual);
    if (s != UsbStatus::Ok) return fromUsb(s);
    // Trimmed to what arrived, because isCsw and the status word at the end both depend on the
    // exact length.
    bytes.resize(static_cast<size_t>(actual < 0 ? 0 : actual));
    return DirectStatus::Ok;
  }

 private:
  talv::usb::IUsbDeviceHandle &device_;
  u8 in_, out_;
  const Deadline &deadline_;
};

}  // namespace

bool findEndpoints(const talv::usb::UsbDeviceInfo &device, u8 &in, u8 &out) {
  bool haveIn = false, haveOut = false;
  for (const auto &interface : device.interfaces) {
    // Only interface 0 is claimed, so only its endpoints may be used.
    if (interface.number != 0) continue;
    for (const auto &endpoint : interface.endpoints) {
      // The low two attribute bits are the transfer type, and 0 means control.
      if ((endpoint.attributes & 3) == 0) continue;
      if (endpoint.IsIn() && !haveIn) {
        in = endpoint.address;
        haveIn = true;
      } else if (!endpoint.IsIn() && !haveOut) {
        out = endpoint.address;
        haveOut = true;
      }
    }
  }
  return haveIn && haveOut;
}

VMUsbDirect &VMUsbDirect::sharedInstance() {
  static VMUsbDirect instance;
  return instance;
}

void VMUsbDirect::setBackendFactory(BackendFactory factory) {
  std::lock_guard lock(factoryMutex);
  backendFactory = std::move(factory);
}

std::unique_ptr<talv::usb::IUsbBackend> VMUsbDirect::makeBackend() {
  std::lock_guard lock(factoryMutex);
  return backendFactory ? backendFactory() : talv::usb::CreateUsbBackend();
}

void VMUsbDirect::resetAll() {
  for (Entry &entry : entries_) {
    if (entry.handle && entry.open) entry.handle->Release(0);
    entry = Entry{};
  }
}

DirectStatus VMUsbDirect::listNames(std::vector<std::string> &names) {
  std::lock_guard lock(mutex_);
  names.clear();
  // Connections are released before backend_ is replaced, while the backend that opened them still
  // exists.
  resetAll();
  // A fresh backend per enumeration: devices that left since the last one are forgotten with the old one.
  backend_ = makeBackend();
  if (!backend_) return DirectStatus::NoTransport;
  size_t next = 0;
  for (const auto &device : backend_->Enumerate()) {
    if (next == kEntries) break;
    if (device.vendorId != kVendorId || device.productId != kProductId) continue;
    // Built aside, so a device without both endpoints takes no slot and the numbers stay
    // consecutive from 1.
    Entry entry;
    if (!findEndpoints(device, entry.in, entry.out)) continue;
    entry.used = true;
    entry.session = device.sessionId;
    entry.number = next + 1;
    char name[32];
    std::snprintf(name, sizeof name, "VEMO UKEYLX-470 0%lu", entry.number);
    entry.name = name;
    entries_[next++] = std::move(entry);
  }
  for (const Entry &entry : entries_)
    if (entry.used) names.push_back(entry.name);
  return DirectStatus::Ok;
}

DirectStatus VMUsbDirect::connect(const std::string &name, unsigned long &handle) {
  std::lock_guard lock(mutex_);
  for (Entry &entry : entries_) {
    // A name shorter than the entry's cannot match; one with extra text after it does.
    if (!entry.used || name.compare(0, entry.name.size(), entry.name) != 0) continue;
    if (!backend_) return DirectStatus::NoTransport;
    // Connecting an entry that is connected already starts its connection over.
    if (entry.open) entry.handle->Release(0);
    // Cleared before the new attempt, so a failed open or claim leaves the entry unconnected.
    entry.open = false;
    entry.handle = backend_->Open(entry.session);
    if (!entry.handle) return DirectStatus::ConnectFailed;
    // The device runs its first (and only) configuration already; claiming interface 0 is what can fail,
    // for example while another program holds the token.
    if (entry.handle->Claim(0) != UsbStatus::Ok) {
      entry.handle.reset();
      return DirectStatus::ConnectFailed;
    }
    entry.open = true;
    handle = entry.number;
    return DirectStatus::Ok;
  }
  return DirectStatus::NoDevice;
}

// The caller holds mutex_, also for as long as it uses the returned pointer.
VMUsbDirect::Entry *VMUsbDirect::connectedEntry(unsigned long handle) {
  for (Entry &entry : entries_)
    if (entry.used && entry.open && entry.number == handle) return &entry;
  return nullptr;
}

DirectStatus VMUsbDirect::disconnect(unsigned long handle) {
  std::lock_guard lock(mutex_);
  Entry *entry = connectedEntry(handle);
  if (!entry) return DirectStatus::NotConnected;
  entry->open = false;
  entry->handle->Release(0);
  entry->handle.reset();
  return DirectStatus::Ok;
}

DirectStatus VMUsbDirect::exchange(unsigned long handle, std::span<const u8> command, std::vector<u8> &answer) {
  // Loaded before locking, so other threads do not wait for the settings.
  VemoraSettings settings = loadSettings();
  std::lock_guard lock(mutex_);
  answer.clear();
  Entry *entry = connectedEntry(handle);
  if (!entry) return DirectStatus::NotConnected;
  auto sendWrapper = VMBulkOnlyFrame::makeCbw(true, static_cast<u32>(command.size()));
  if (!sendWrapper) return DirectStatus::CommandTooLong;
  auto receiveWrapper = VMBulkOnlyFrame::makeCbw(false, VMBulkOnlyFrame::kMaxTransferLength);

  // One limit runs from the first send to the closing wrapper, polling included.
  Deadline deadline(settings.directExchangeLimit);
  BoundedPipe pipe(*entry->handle, entry->in, entry->out, deadline);
  std::vector<u8> read;
  DirectStatus s = pipe.send(*sendWrapper);
  if (s == DirectStatus::Ok) s = pipe.send(command);
  if (s == DirectStatus::Ok) s = pipe.receive(kMaxAnswer, read);
  if (s != DirectStatus::Ok) return s;
  if (!VMBulkOnlyFrame::isCsw(read)) return DirectStatus::Garbled;
  // The token answers the fetch with a status wrapper while it has nothing yet. (An answer that happened to
  // be a valid status wrapper would read as "nothing yet" too: the framing cannot tell them apart.)
  for (bool first = true;; first = false) {
    // The first fetch goes out at once; only the repeats wait.
    if (!first) {
      if (deadline.passed()) return DirectStatus::TimedOut;
      deadline.pause(settings.directPollInterval);
    }
    s = pipe.send(*receiveWrapper);
    if (s == DirectStatus::Ok) s = pipe.receive(kMaxAnswer, read);
    if (s != DirectStatus::Ok) return s;
    if (!VMBulkOnlyFrame::isCsw(read)) break;
  }
  // The closing status wrapper; its content is not needed.
  std::vector<u8> closing;
  // Left unread, it would be taken for the acknowledgement of the next command.
  s = pipe.receive(256, closing);
  if (s != DirectStatus::Ok) return s;
  answer = std::move(read);
  return DirectStatus::Ok;
}

DirectStatus VMUsbDirect::sendCommand(unsigned long handle, std::span<const u8> command, std::vector<u8> &data,
                                      u16 &sw) {
  data.clear();
  std::vector<u8> answer;
  DirectStatus s = exchange(handle, command, answer);
  if (s != DirectStatus::Ok) return s;
  if (answer.size() < 2) return DirectStatus::ShortAnswer;
  // The byte after 61 says how much to fetch: an answer ending in 61 10 sends 00 C0 00 00 10. The
  // second answer replaces the first, and if it ends in 61xx too, that status goes to the caller.
  if (answer[answer.size() - 2] == 0x61) {
    const u8 getResponse[5] = {0x00, 0xC0, 0x00, 0x00, answer.back()};
    s = exchange(handle, getResponse, answer);
    if (s != DirectStatus::Ok) return s;
    if (answer.size() < 2) return DirectStatus::ShortAnswer;
  }
  sw = static_cast<u16>(answer[answer.size() - 2] << 8 | answer.back());
  data.assign(answer.begin(), answer.end() - 2);
  return DirectStatus::Ok;
}

}  // namespace vemora
