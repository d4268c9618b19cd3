/*
 * Carries requests, answers and notifications between processes through one shared-memory area
 * that holds a single message at a time. A request goes from QeCommCommit through Request and
 * InnerCommit into the area, sets the request event and is picked up by Listen; the answer comes
 * back through Notify, which overwrites the area and sets the response event. The named mutex
 * keeps clients from overlapping, and the server's heart-beat on the connected event tells them it
 * still lives. Sessions are kept in a map under the area's pointer, which callers hold as their
 * handle. QeCommunicationInit has to run before the other exports.
 */
#include "common/runtime/message_channel.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "common/runtime/atomic.h"
#include "common/runtime/event.h"
#include "common/runtime/ipc_wait.h"
#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/shared_memory.h"
#include "common/runtime/shm_communication.h"
#include "common/runtime/thread.h"

namespace {

constexpr u32 kHeaderSize = sizeof(BlkShmCommHeaderTag);
constexpr u32 kKindRequest = 0;
constexpr u32 kKindNotify = 1;
constexpr u32 kRequestMarker = 2;
constexpr u32 kForever = 0xFFFFFFFF;
// Half a second is about 50 heart-beats of kHeartBeatMs, so a briefly delayed server still counts
// as alive.
constexpr u32 kLivenessMs = 500;
constexpr u32 kAnswerSliceMs = 500;
constexpr u32 kListenMs = 20;
constexpr u32 kSignalSliceMs = 10;
constexpr u32 kHeartBeatMs = 10;

using qe::channel::BlkCommShmInfoTag;
using qe::channel::CQeShmCommunication;
using qe::channel::HeartBeatArg;
using qe::channel::Held;
using qe::channel::RecordRef;

// Ties DestroyRecord to the reference, so that dropping the last one closes the handles and ends
// the thread as well as freeing the memory.
RecordRef Own(BlkCommShmInfoTag *record) { return RecordRef(record, CQeShmCommunication::DestroyRecord); }

// Name of the channel, NUL-terminated inside its field; empty when it is not.
std::string ChannelName(const BlkCommInitParamTag *param) {
  const char *name = param->shm.name;
  size_t len = strnlen(name, sizeof param->shm.name);
  return len == sizeof param->shm.name ? std::string() : std::string(name, len);
}

}  // namespace

namespace qe::channel {

// A null name gives a nameless mutex, local to this process.
CLock::CLock() { QeMutexCreate(nullptr, &mutex_); }

CLock::~CLock() {
  if (mutex_ != nullptr) QeMutexDestroy(mutex_);
}

// The timeout 0xFFFFFFFF becomes -1 in UnixNamelessMtxLock and blocks until the lock is free. A
// null mutex_ is rejected by QeMutexWait, so the answer is then false.
bool CLock::Lock() { return QeMutexWait(mutex_, 0xFFFFFFFF) == QE_OK; }

bool CLock::Unlock() { return QeMutexRelease(mutex_) == QE_OK; }

// Instantiates the session map's members for this record type in this translation unit.
template class CCommShmSessionRecord<BlkCommShmInfoTag>;

// Runs in the server for as long as the session lasts. Clients reset the connected event and wait
// for it to be set again, so the event has to be set over and over, not once. If setting it fails
// the loop ends, and clients then see the server as gone.
void *CQeShmCommunication::SessionHeartBeatThreadProc(void *p) {
  auto *arg = static_cast<HeartBeatArg *>(p);
  if (QeThreadGetState(arg->thread) == QE_THREAD_NEW) QeThreadSetState(arg->thread, QE_THREAD_RUNNING);
  while (QeThreadShouldExit(arg->thread) == 0) {
    if (QeEventSet(arg->connected) != QE_OK) break;
    QeOsSleep(kHeartBeatMs);
  }
  return nullptr;
}

// Opens the area, the mutex and the three events in turn, stopping at the first error. Only the
// area is treated differently on the two sides: a server creates it and a client opens it, while
// both use the create calls for the rest. An early return drops `record`, and DestroyRecord closes
// what was opened so far. *out is written on success only.
u32 CQeShmCommunication::GenerateRecord(const BlkCommInitParamTag *param, bool create, RecordRef *out) {
  const std::string name = ChannelName(param);
  if (name.empty()) return QE_ERR_INVALID_DATA;
  // Mutex creation refuses a non-zero security, so with kind 2 such a value cannot lead to a
  // session.
  const u32 security = param->kind == 2 ? param->security : 0;
  // Keeps header plus capacity within a u32. A capacity of 0xFFFFFF00 plus 256 would wrap to 0 and
  // ask for an empty area.
  if (create && param->shm.capacity > 0xFFFFFFFFu - kHeaderSize) return QE_ERR_INVALID_PARAM;
  RecordRef record = Own(new (std::nothrow) BlkCommShmInfoTag);
  if (record == nullptr) return QE_ERR_NO_MEMORY;
  u32 created = 0;
  u32 rc = create ? QeShareMemCreate2(param->securityData, security, name.c_str(), kHeaderSize + param->shm.capacity,
                                      &record->area)
                  : QeShareMemOpen2(security, name.c_str(), &record->area);
  if (rc == QE_OK) rc = QeMutexCreate2(security, (name + "_Mutex_Communication").c_str(), &created, &record->mutex);
  if (rc == QE_OK) rc = QeEventCreate2(security, (name + "_Event_Request").c_str(), &created, &record->request);
  if (rc == QE_OK) rc = QeEventCreate2(security, (name + "_Event_Response").c_str(), &created, &record->response);
  if (rc == QE_OK) rc = QeEventCreate2(security, (name + "_Event_Connected").c_str(), &created, &record->connected);
  if (rc != QE_OK) return rc;
  record->name = name;
  record->useCount = 1;
  record->server = create ? 1 : 0;
  *out = std::move(record);
  return QE_OK;
}

void CQeShmCommunication::DestroyRecord(BlkCommShmInfoTag *record) {
  if (record == nullptr) return;
  // The thread goes first because its loop uses both heartBeatArg and the connected event, which
  // are released next.
  if (record->heartBeat != nullptr) QeThreadEnd(record->heartBeat);
  delete record->heartBeatArg;
  if (record->connected != nullptr) QeEventClose(record->connected);
  if (record->response != nullptr) QeEventClose(record->response);
  if (record->request != nullptr) QeEventClose(record->request);
  if (record->mutex != nullptr) QeMutexDestroy(record->mutex);
  if (record->area != nullptr) QeShareMemClose(record->area);
  delete record;
}

// Holds the map's lock from the lookup to the insertion, so two threads starting the same name
// cannot both create it. A name this process already knows gives back its existing handle and
// leaves the use count as it is.
u32 CQeShmCommunication::StartAsServer(const BlkCommInitParamTag *param, void **h) {
  if (param == nullptr || h == nullptr) return QE_ERR_INVALID_PARAM;
  Held held(sessions_.Lock());
  if (sessions_.Find(ChannelName(param), h) != nullptr) return QE_OK;
  RecordRef record;
  if (u32 rc = GenerateRecord(param, true, &record); rc != QE_OK) return rc;
  record->heartBeatArg = new (std::nothrow) HeartBeatArg{record->connected, nullptr};
  u32 rc = record->heartBeatArg == nullptr ? QE_ERR_NO_MEMORY
                                           : QeThreadBegin(SessionHeartBeatThreadProc, record->heartBeatArg,
                                                           &record->heartBeatArg->thread);
  // Set only once the thread has started, since DestroyRecord ends a thread whenever heartBeat is
  // not null.
  if (rc == QE_OK) record->heartBeat = record->heartBeatArg->thread;
  if (rc == QE_OK && !sessions_.Insert(record->area, record)) rc = QE_ERR_NO_SESSION;
  if (rc != QE_OK) return rc;
  *h = record->area;
  return QE_OK;
}

// Joins a channel and succeeds only if a heart-beat arrives within timeoutMs. A name already open
// in this process shares its record and adds one to the use count: two connects bring it to 2, and
// the second Disconnect removes it. The wait runs without holding the map's lock, so a slow server
// does not hold up other sessions.
u32 CQeShmCommunication::Connect(const BlkCommInitParamTag *param, u32 timeoutMs, void **h) {
  if (param == nullptr || h == nullptr) return QE_ERR_INVALID_PARAM;
  void *known = nullptr;
  RecordRef record = sessions_.Find(ChannelName(param), &known);
  if (record == nullptr) {
    if (u32 rc = GenerateRecord(param, false, &record); rc != QE_OK) return rc;
  }
  // A heart-beat from before this call proves nothing about the server now, so the event is
  // cleared and a new one awaited.
  QeEventReset(record->connected);
  u32 rc = QeEventWait(record->connected, timeoutMs);
  if (known != nullptr) {
    // A record other connects of this process still use stays as it is when this one times out.
    // A record disconnected meanwhile on another thread is not handed out again.
    if (rc == QE_OK) {
      Held held(sessions_.Lock());
      if (sessions_.Find(known) != record) return QE_ERR_NO_SESSION;
      record->useCount += 1;
      *h = known;
    }
    return rc;
  }
  if (rc == QE_OK && !sessions_.Insert(record->area, record)) rc = QE_ERR_NO_SESSION;
  if (rc != QE_OK) return rc;
  *h = record->area;
  return QE_OK;
}

// Takes one use off the record and removes it from the map at zero. A call still running on
// another thread has its own reference, so the handles stay open until that call returns.
u32 CQeShmCommunication::Disconnect(void *h) {
  RecordRef record;  // let go after the map's lock: the last reference stops the heart-beat thread
  Held held(sessions_.Lock());
  RecordRef found = sessions_.Find(h);
  if (found == nullptr) return QE_ERR_NO_SESSION;
  if (--found->useCount == 0 && sessions_.Delete(h)) record = std::move(found);
  return QE_OK;
}

// Clears the connected event and waits for the next heart-beat. The flag becomes 1 or 0, and the
// wait's own code is returned, so a silent server shows up as an error as well as flag 0.
u32 CQeShmCommunication::IsAlive(BlkCommShmInfoTag *record, u32 *flag) {
  QeEventReset(record->connected);
  u32 rc = QeEventWait(record->connected, kLivenessMs);
  *flag = rc == QE_OK ? 1 : 0;
  return rc;
}

u32 CQeShmCommunication::IsConnected(void *h, u32 *flag) {
  if (flag == nullptr) return QE_ERR_INVALID_PARAM;
  RecordRef record = sessions_.Find(h);
  if (record == nullptr) return QE_ERR_NO_SESSION;
  return IsAlive(record.get(), flag);
}

// Looks the name up among this process's own sessions and does not open a channel: a name not
// connected here gives QE_ERR_NO_SESSION even if a server for it is running.
u32 CQeShmCommunication::Ping(const BlkCommInitParamTag *param) {
  if (param == nullptr) return QE_ERR_INVALID_PARAM;
  void *h = nullptr;
  if (sessions_.Find(ChannelName(param), &h) == nullptr) return QE_ERR_NO_SESSION;
  u32 flag = 0;
  return IsConnected(h, &flag);
}

u32 CQeShmCommunication::ReadHeader(BlkCommShmInfoTag *record, BlkShmCommHeaderTag *header) {
  return QeShareMemRead(record->area, 0, header, kHeaderSize);
}

// Copies the payload a header names, after checking that it lies inside the area.
u32 CQeShmCommunication::CopyPayload(BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header, void *out,
                                     u32 outMax) {
  // A caller that wants no payload passes a null `out`, and an empty payload counts as success;
  // `out` is left untouched in both cases.
  if (out == nullptr || header.length == 0) return QE_OK;
  u32 areaSize = 0;
  QeShareMemGetSize(record->area, &areaSize);
  // Added in 64 bits because the values come from shared memory: offset 256 with length 0xFFFFFF80
  // would wrap to 128 in a u32 and pass. The check and the read below use the caller's own copy of
  // the header, so a change in the area between them has no effect.
  if (header.offset < kHeaderSize || static_cast<u64>(header.offset) + header.length > areaSize) {
    return QE_ERR_INVALID_DATA;
  }
  if (header.length > outMax) return QE_ERR_BUFFER_TOO_SMALL;
  return QeShareMemRead(record->area, header.offset, out, header.length);
}

// Turns a refusal by the server into the result of the client's request; otherwise copies the
// answer's payload.
u32 CQeShmCommunication::GetResponse(BlkCommShmInfoTag *record, void *out, u32 outMax) {
  BlkShmCommHeaderTag header;
  if (u32 rc = ReadHeader(record, &header); rc != QE_OK) return rc;
  if (header.refusal != 0) return header.refusal;
  return CopyPayload(record, header, out, outMax);
}

// Places a request in the area and waits for the response event, checking the heart-beat on each
// pass so that a dead server ends the wait early. The caller must hold the record's named mutex,
// because the area has room for one request.
u32 CQeShmCommunication::InnerCommit(BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header, const void *data,
                                     u32 len, u32 timeoutMs) {
  if (u32 rc = QeShareMemLock(record->area); rc != QE_OK) return rc;
  UnixShmWrite(record->area, 0, &header, kHeaderSize);
  if (len > 0) UnixShmWrite(record->area, kHeaderSize, data, len);
  QeShareMemUnlock(record->area);
  // Cleared before the request is announced: an earlier response must not pass for this one's
  // answer, and clearing it afterwards could wipe out a quick answer.
  QeEventReset(record->response);
  QeEventSet(record->request);
  const u64 deadline = qe::ipc::NowMs() + timeoutMs;
  for (;;) {
    u32 alive = 0;
    IsAlive(record, &alive);
    // A server may answer and stop at once: its last answer still counts.
    if (alive == 0 && QeEventWait(record->response, 0) != QE_OK) return QE_ERR_NO_SESSION;
    // With alive at 0, the line above has already found the answer, so this returns at once.
    // Otherwise it waits for one slice.
    if (alive == 0 || QeEventWait(record->response, kAnswerSliceMs) == QE_OK) return QE_OK;
    // Tested after a full pass, so the wait can run past the deadline by about a heart-beat check
    // plus an answer slice.
    if (qe::ipc::NowMs() > deadline) return QE_ERR_TIMEOUT;
  }
}

u32 CQeShmCommunication::Request(void *h, const void *data, u32 len, void *out, u32 outMax) {
  if (data == nullptr) return QE_ERR_INVALID_PARAM;
  RecordRef record = sessions_.Find(h);
  if (record == nullptr) return QE_ERR_NO_SESSION;
  u32 areaSize = 0;
  QeShareMemGetSize(record->area, &areaSize);
  // In an area of 1280 bytes a len of 1024 passes, while 1025 gives QE_ERR_DATA_LENGTH.
  if (static_cast<u64>(kHeaderSize) + len > areaSize) return QE_ERR_DATA_LENGTH;
  // Held until GetResponse has read the answer, since the next client's request would overwrite
  // it. Between here and the release there must be no early return, or other clients would stay
  // locked out.
  if (u32 rc = QeMutexWait(record->mutex, kForever); rc != QE_OK) return rc;
  BlkShmCommHeaderTag header = {};
  header.kind = kKindRequest;
  header.marker = kRequestMarker;
  header.length = len;
  header.offset = kHeaderSize;
  u32 rc = InnerCommit(record.get(), header, data, len, qe::channel::kRequestTimeoutMs);
  if (rc == QE_OK) rc = GetResponse(record.get(), out, outMax);
  QeMutexRelease(record->mutex);
  return rc;
}

// Writes a notification, an answer or a refusal over whatever the area holds and then wakes the
// waiting side. It does not take the record's named mutex: a requesting client holds that until
// its answer arrives, so waiting for it here would block both.
u32 CQeShmCommunication::InnerNotify(BlkCommShmInfoTag *record, u32 signal, const void *data, u32 len,
                                     u32 refusal) {
  u32 areaSize = 0;
  QeShareMemGetSize(record->area, &areaSize);
  BlkShmCommHeaderTag header = {};
  header.kind = kKindNotify;
  header.signal = signal;
  header.refusal = refusal;
  if (u32 rc = QeShareMemLock(record->area); rc != QE_OK) return rc;
  // Data that does not fit the area goes without payload.
  if (data != nullptr && len > 0 && static_cast<u64>(kHeaderSize) + len <= areaSize) {
    UnixShmWrite(record->area, kHeaderSize, data, len);
    header.length = len;
    header.offset = kHeaderSize;
  }
  UnixShmWrite(record->area, 0, &header, kHeaderSize);
  QeShareMemUnlock(record->area);
  return QeEventSet(record->response);
}

// Polls for one request, waiting at most kListenMs, so a server calls it in a loop. On entry *len
// is the room in `buf`; on success it becomes the request's length, and on failure it keeps its
// value.
u32 CQeShmCommunication::Listen(void *h, void *buf, u32 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  RecordRef record = sessions_.Find(h);
  if (record == nullptr) return QE_ERR_NO_SESSION;
  if (u32 rc = QeEventWait(record->request, kListenMs); rc != QE_OK) return rc;
  // Cleared before the header is read, so that a request announced from here on sets the event
  // again and is not lost.
  QeEventReset(record->request);
  BlkShmCommHeaderTag header;
  if (u32 rc = ReadHeader(record.get(), &header); rc != QE_OK) return rc;
  // A notification uses the same header, so the kind is checked first. With *len 100 and a request
  // of 200 bytes the result is QE_ERR_BUFFER_TOO_SMALL, which the client then gets from
  // QeCommCommit too. A null `buf` is accepted for an empty request.
  u32 rc = header.kind != kKindRequest ? QE_ERR_INVALID_DATA
           : header.length > *len      ? QE_ERR_BUFFER_TOO_SMALL
           : buf == nullptr && header.length > 0 ? QE_ERR_INVALID_PARAM
                                                 : CopyPayload(record.get(), header, buf, *len);
  if (rc != QE_OK) {
    // The waiting client learns that its request was refused instead of waiting on.
    InnerNotify(record.get(), 0, nullptr, 0, rc);
    return rc;
  }
  *len = header.length;
  return QE_OK;
}

// Serves both for answers and for free-standing notifications. InnerCommit does not look at the
// signal, whereas InnerWait matches it.
u32 CQeShmCommunication::Notify(void *h, const BlkCommNotifyDataTag *notify) {
  if (notify == nullptr) return QE_ERR_INVALID_PARAM;
  RecordRef record = sessions_.Find(h);
  if (record == nullptr) return QE_ERR_NO_SESSION;
  return InnerNotify(record.get(), notify->signal, notify->data, notify->len, 0);
}

// Waits for a notification or answer carrying `signal`; others that arrive meanwhile are passed over.
u32 CQeShmCommunication::InnerWait(BlkCommShmInfoTag *record, u32 signal, u32 timeoutMs, void *out, u32 outMax) {
  const u64 start = qe::ipc::NowMs();
  BlkShmCommHeaderTag header;
  for (;;) {
    if (QeEventWait(record->response, kSignalSliceMs) == QE_OK) {
      if (u32 rc = ReadHeader(record, &header); rc != QE_OK) return rc;
      if (header.kind == kKindNotify && header.signal == signal) break;
    }
    // Tested after each wait, so even timeoutMs 0 makes one attempt. With 25 and no event, the
    // passes end near 10, 20 and 30 ms and the third one gives up.
    if (qe::ipc::NowMs() - start > timeoutMs) return QE_ERR_TIMEOUT;
  }
  // Uses the notification up before its payload is copied, so a too small `out` fails without
  // leaving it for another try.
  QeEventReset(record->response);
  if (header.refusal != 0) return header.refusal;
  return CopyPayload(record, header, out, outMax);
}

u32 CQeShmCommunication::WaitForSingleSignal(void *h, u32 signal, u32 timeoutMs, void *out, u32 outMax) {
  RecordRef record = sessions_.Find(h);
  if (record == nullptr) return QE_ERR_NO_SESSION;
  return InnerWait(record.get(), signal, timeoutMs, out, outMax);
}

u32 CQeShmCommunication::WaitForMultiSignal() { return QE_ERR_NOT_SUPPORTED; }

}  // namespace qe::channel

namespace {

// One channel object per copy of the runtime, made at its first start.
CQeShmCommunication *gChannel = nullptr;

// Every export answers 0xE060001D without the channel object and never lets an exception out.
template <typename Call>
u32 WithChannel(Call call) {
  CQeShmCommunication *channel = gChannel;
  if (channel == nullptr) return QE_ERR_NOT_INITIALISED;
  try {
    return call(*channel);
  } catch (...) {
    // Building names with std::string can throw std::bad_alloc, which must not pass through the
    // exported interface.
    return QE_ERR_CHANNEL_EXCEPTION;
  }
}

}  // namespace

// Repeated calls keep the existing object and its sessions. If the allocation fails gChannel stays
// null, and the other channel exports report QE_ERR_NOT_INITIALISED.
QE_API u32 QeCommunicationInit() {
  if (gChannel == nullptr) gChannel = new (std::nothrow) CQeShmCommunication;
  return QE_OK;
}

// Calls are not counted: the first release ends the channel for all users in the process. No other
// export may be running, because WithChannel works on a plain pointer to the object.
QE_API u32 QeCommunicationRelease() {
  delete gChannel;
  gChannel = nullptr;
  return QE_OK;
}

QE_API u32 QeCommConnectAsServer(const BlkCommInitParamTag *param, void **h) {
  return WithChannel([&](CQeShmCommunication &c) { return c.StartAsServer(param, h); });
}

QE_API u32 QeCommConnect(const BlkCommInitParamTag *param, u32 timeoutMs, void **h) {
  return WithChannel([&](CQeShmCommunication &c) { return c.Connect(param, timeoutMs, h); });
}

QE_API u32 QeCommDisconnect(void *h) {
  return WithChannel([&](CQeShmCommunication &c) { return c.Disconnect(h); });
}

QE_API u32 QeCommIsConnected(void *h, u32 *flag) {
  return WithChannel([&](CQeShmCommunication &c) { return c.IsConnected(h, flag); });
}

QE_API u32 QeCommPing(const BlkCommInitParamTag *param) {
  return WithChannel([&](CQeShmCommunication &c) { return c.Ping(param); });
}

// Waits without limit for other clients to finish; kRequestTimeoutMs starts to count only once the
// request is in the area.
QE_API u32 QeCommCommit(void *h, const void *data, u32 len, void *out, u32 outMax) {
  return WithChannel([&](CQeShmCommunication &c) { return c.Request(h, data, len, out, outMax); });
}

QE_API u32 QeCommListen(void *h, void *buf, u32 *len) {
  return WithChannel([&](CQeShmCommunication &c) { return c.Listen(h, buf, len); });
}

QE_API u32 QeCommNotify(void *h, const BlkCommNotifyDataTag *notify) {
  return WithChannel([&](CQeShmCommunication &c) { return c.Notify(h, notify); });
}

QE_API u32 QeCommWaitForSignal(void *h, u32 signal, u32 timeoutMs, void *out, u32 outMax) {
  return WithChannel([&](CQeShmCommunication &c) { return c.WaitForSingleSignal(h, signal, timeoutMs, out, outMax); });
}
