// The libusb-1.0 backend. Hot-plug callbacks only queue what happened; the event thread hands the queue to
// the manager after libusb's event handling returns, so the manager never runs inside a libusb callback.
// A machine without usbfs (or without libusb hot-plug support) is an empty bus.
#include <libusb.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/usb/usb_backend.h"

namespace talv::usb {

namespace {

// Linux usbfs refuses a control transfer with a larger data stage.
constexpr uint32_t kMaxControlLength = 4096;

// Takes transfer results as well as plain return codes: a control transfer answers its byte count,
// so 64 is Ok just as 0 is.
UsbStatus FromLibusb(int rc) {
  if (rc >= 0) return UsbStatus::Ok;
  switch (rc) {
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::NoDevice;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::Timeout;
    case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_ACCESS: return UsbStatus::Busy;
    case LIBUSB_ERROR_OVERFLOW: return UsbStatus::Overflow;
    case LIBUSB_ERROR_INVALID_PARAM: return UsbStatus::Invalid;
    default: return UsbStatus::Io;
  }
}

// The libusb context ends after the last handle opened in it, whoever holds that handle.
struct LibusbContext {
  libusb_context *context = nullptr;
  ~LibusbContext() {
    if (context != nullptr) libusb_exit(context);
  }
};

class LibusbHandle : public IUsbDeviceHandle {
 public:
  LibusbHandle(std::shared_ptr<LibusbContext> context, libusb_device_handle *handle)
      : context_(std::move(context)), handle_(handle) {
    // Claiming an interface then detaches its kernel driver, and releasing it attaches the driver
    // again.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
  }
  ~LibusbHandle() override {
    // Interfaces go back before the close, so that detached kernel drivers return. The context
    // reference is a member and is dropped after this body, hence after libusb_close.
    for (uint8_t i : claimed_) libusb_release_interface(handle_, i);
    libusb_close(handle_);
  }

  UsbStatus Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                    uint16_t length, unsigned timeoutMs, int *actual) override {
    *actual = 0;
    if (length > kMaxControlLength) return UsbStatus::Invalid;
    // usbfs only passes requests to an interface that this handle has claimed.
    if ((requestType & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
      // The low byte of index is the interface number for this recipient: request type 0x21 has
      // recipient bits 1, and index 0x0302 claims interface 2. A repeated claim costs only a set
      // lookup.
      UsbStatus s = Claim(uint8_t(index));
      if (s != UsbStatus::Ok) return s;
    }
    int rc = libusb_control_transfer(handle_, requestType, request, value, index, data, length, timeoutMs);
    if (rc >= 0) *actual = rc;
    return FromLibusb(rc);
  }

  UsbStatus Claim(uint8_t interfaceNumber) override {
    std::lock_guard lock(mutex_);
    if (claimed_.count(interfaceNumber)) return UsbStatus::Ok;
    int rc = libusb_claim_interface(handle_, interfaceNumber);
    if (rc == 0) claimed_.insert(interfaceNumber);
    return FromLibusb(rc);
  }

  UsbStatus Release(uint8_t interfaceNumber) override {
    std::lock_guard lock(mutex_);
    // Claims are not counted: one Release ends the claim however often Claim was called, and
    // releasing an interface that is not claimed is Ok.
    if (!claimed_.erase(interfaceNumber)) return UsbStatus::Ok;
    return FromLibusb(libusb_release_interface(handle_, interfaceNumber));
  }

  UsbStatus Bulk(uint8_t endpoint, uint8_t *data, int length, unsigned timeoutMs, int *actual) override {
    *actual = 0;
    // libusb can fill actual on a time-out too, when part of the data had already moved, so the
    // count matters even when the status is not Ok.
    return FromLibusb(libusb_bulk_transfer(handle_, endpoint, data, length, actual, timeoutMs));
  }

  UsbStatus ClearHalt(uint8_t endpoint) override { return FromLibusb(libusb_clear_halt(handle_, endpoint)); }

  uint32_t MaxControlLength() const override { return kMaxControlLength; }

 private:
  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle *handle_;
  std::mutex mutex_;
  std::set<uint8_t> claimed_;
};

// Keeps one session id for each libusb device it has described and turns libusb's events into
// arrival and removal calls. Start reports the present devices on the caller's thread, then
// EventLoop delivers later changes on its own. Enumerate and arrivals both go through Describe, so
// they agree on a device's id, which Open later looks up.
class LibusbBackend : public IUsbBackend {
 public:
  ~LibusbBackend() override {
    // The event thread must end first, because it uses sessions_. The device references go next,
    // while owner_ still keeps the context alive; it is released after this body.
    Stop();
    std::lock_guard lock(mutex_);
    for (auto &[device, session] : sessions_) libusb_unref_device(device);
    sessions_.clear();
  }

  UsbStatus Start(ArrivalHandler arrived, RemovalHandler left) override {
    // The event thread reads the handlers without a lock, so they may be replaced only once it has
    // ended.
    Stop();
    arrived_ = std::move(arrived);
    left_ = std::move(left);
    if (!Init()) return UsbStatus::Ok;  // no USB here: an empty bus
    for (const auto &info : Enumerate()) arrived_(info);
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return UsbStatus::Ok;
    int rc = libusb_hotplug_register_callback(
        context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBackend::OnHotplug, this,
        &callback_);
    if (rc != LIBUSB_SUCCESS) return UsbStatus::Ok;  // devices are listed, only hot-plug is missing
    stop_ = false;
    thread_ = std::thread([this] { EventLoop(); });
    return UsbStatus::Ok;
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    stop_ = true;
    // Wakes the thread from its wait for events, so the join need not sit out the rest of the 100
    // ms tick.
    libusb_interrupt_event_handler(context_);
    thread_.join();
    libusb_hotplug_deregister_callback(context_, callback_);
  }

  std::vector<UsbDeviceInfo> Enumerate() override {
    std::vector<UsbDeviceInfo> out;
    if (!Init()) return out;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      UsbDeviceInfo info;
      if (Describe(list[i], info)) out.push_back(std::move(info));
    }
    // Drops the list's own device references. Described devices live on through the reference
    // SessionOf took. When n is negative there is no list to free.
    if (n >= 0) libusb_free_device_list(list, 1);
    return out;
  }

  std::shared_ptr<IUsbDeviceHandle> Open(uint64_t sessionId) override {
    // Held across libusb_open so that a removal on the event thread cannot drop the device
    // reference meanwhile. An id whose device has left is no longer in the map and gives null.
    std::lock_guard lock(mutex_);
    for (auto &[device, session] : sessions_) {
      if (session != sessionId) continue;
      libusb_device_handle *handle = nullptr;
      if (libusb_open(device, &handle) != 0) return nullptr;
      return std::make_shared<LibusbHandle>(owner_, handle);
    }
    return nullptr;
  }

 private:
  bool Init() {
    std::lock_guard lock(mutex_);
    // A failed set-up is remembered and not tried again by this object.
    if (context_ == nullptr && !initFailed_) {
      if (libusb_init(&context_) == 0) {
        owner_ = std::make_shared<LibusbContext>();
        owner_->context = context_;
      } else {
        context_ = nullptr;
        initFailed_ = true;
      }
    }
    return context_ != nullptr;
  }

  // Session ids are made up here: one per device from its arrival to its removal.
  uint64_t SessionOf(libusb_device *device, bool create) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(device);
    if (it != sessions_.end()) return it->second;
    if (!create) return 0;
    // The reference keeps the device's address from being reused while it is a key here; otherwise
    // a new device could inherit an old session id.
    libusb_ref_device(device);
    return sessions_[device] = nextSession_++;
  }

  bool Describe(libusb_device *device, UsbDeviceInfo &info) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != 0) return false;
    info.sessionId = SessionOf(device, true);
    info.vendorId = d.idVendor;
    info.productId = d.idProduct;
    info.bus = libusb_get_bus_number(device);
    // Seven is the deepest port path USB allows. A negative count is an error and is passed on as
    // an empty path, leaving only the bus in the location.
    uint8_t ports[7];
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    info.locationId = EncodeLocationId(info.bus, ports, count > 0 ? count : 0);
    libusb_config_descriptor *config = nullptr;
    // A device without a readable active configuration is still reported, with no interfaces.
    if (libusb_get_active_config_descriptor(device, &config) != 0) return true;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface &alternates = config->interface[i];
      if (alternates.num_altsetting < 1) continue;
      const libusb_interface_descriptor &alt = alternates.altsetting[0];
      UsbInterface ui{alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e)
        ui.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      info.interfaces.push_back(std::move(ui));
    }
    libusb_free_config_descriptor(config);
    return true;
  }

  static int LIBUSB_CALL OnHotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *self) {
    auto *backend = static_cast<LibusbBackend *>(self);
    std::lock_guard lock(backend->queueMutex_);
    // libusb's pointer is only sure to be valid during the callback, so the queue holds its own
    // reference, which EventLoop drops after delivery.
    libusb_ref_device(device);
    backend->queue_.push_back({device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    return 0;
  }

  void EventLoop() {
    while (!stop_) {
      timeval tick{0, 100000};
      libusb_handle_events_timeout_completed(context_, &tick, nullptr);
      std::deque<std::pair<libusb_device *, bool>> events;
      {
        std::lock_guard lock(queueMutex_);
        // Swapping the queue out lets handlers run without queueMutex_, so a callback never waits
        // for them. Once stop_ is set, the rest of the batch is only unreferenced.
        events.swap(queue_);
      }
      for (auto &[device, arrived] : events) {
        if (!stop_) Deliver(device, arrived);
        libusb_unref_device(device);
      }
    }
  }

  void Deliver(libusb_device *device, bool arrived) {
    if (arrived) {
      UsbDeviceInfo info;
      if (Describe(device, info)) arrived_(info);
      return;
    }
    // Looked up before the erase, as the id is needed afterwards; 0 means the device was never
    // described, and nothing is reported. The queue's reference keeps the device valid past the
    // erase.
    uint64_t session = SessionOf(device, false);
    {
      std::lock_guard lock(mutex_);
      if (sessions_.erase(device)) libusb_unref_device(device);
    }
    if (session != 0) left_(session);
  }

  // Guards context set-up and sessions_. It is not recursive: Init and SessionOf must be called
  // without it, and handlers run with it released, so they can call Open.
  std::mutex mutex_;
  libusb_context *context_ = nullptr;
  std::shared_ptr<LibusbContext> owner_;
  bool initFailed_ = false;
  std::map<libusb_device *, uint64_t> sessions_;
  // Starts at 1 because SessionOf answers 0 for an unknown device.
  uint64_t nextSession_ = 1;
  ArrivalHandler arrived_;
  RemovalHandler left_;
  libusb_hotplug_callback_handle callback_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex queueMutex_;
  std::deque<std::pair<libusb_device *, bool>> queue_;
};

}  // namespace

std::unique_ptr<IUsbBackend> CreateLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace talv::usb
