// The channel object behind the QeComm functions, one per copy of the runtime, and the record it keeps of each
// channel this process has open. Exported under its C++ names (qe::channel); the QeComm functions are the
// interface our own code uses.
#pragma once

#include <memory>
#include <string>

#include "common/runtime/comm_session_record.h"
#include "common/runtime/event.h"
#include "common/runtime/message_channel.h"
#include "common/runtime/named_mutex.h"
#include "common/runtime/shared_memory.h"
#include "common/runtime/thread.h"

namespace qe::channel {

struct HeartBeatArg {
  BlkEventTag *connected;
  BlkThreadTag *thread;
};

struct BlkCommShmInfoTag {
  BlkShmTag *area = nullptr;  // also the session handle
  BlkMutexTag *mutex = nullptr;
  BlkEventTag *request = nullptr;
  BlkEventTag *response = nullptr;
  std::string name;
  u32 useCount = 0;
  BlkEventTag *connected = nullptr;
  u32 server = 0;
  BlkThreadTag *heartBeat = nullptr;
  HeartBeatArg *heartBeatArg = nullptr;
};

// A record in use: the map holds one reference and every call working on the record holds another, so a
// disconnect on another thread never frees a record that a call still uses; the last reference destroys it.
using RecordRef = std::shared_ptr<BlkCommShmInfoTag>;

// The map of this process's channels, with its members exported under their C++ names.
extern template class QE_CXX_API CCommShmSessionRecord<BlkCommShmInfoTag>;

class QE_CXX_API CQeShmCommunication {
 public:
  u32 StartAsServer(const BlkCommInitParamTag *param, void **h);
  u32 Connect(const BlkCommInitParamTag *param, u32 timeoutMs, void **h);
  u32 Disconnect(void *h);
  u32 IsConnected(void *h, u32 *flag);
  u32 Ping(const BlkCommInitParamTag *param);
  u32 Request(void *h, const void *data, u32 len, void *out, u32 outMax);
  u32 Listen(void *h, void *buf, u32 *len);
  u32 Notify(void *h, const BlkCommNotifyDataTag *notify);
  u32 WaitForSingleSignal(void *h, u32 signal, u32 timeoutMs, void *out, u32 outMax);
  // Waiting for several signals at once is not offered.
  u32 WaitForMultiSignal();

  // Closes every object of a record and frees it (the records' deleter).
  static void DestroyRecord(BlkCommShmInfoTag *record);
  // The server's heart-beat: sets the connected event every 10 ms until asked to end.
  static void *SessionHeartBeatThreadProc(void *arg);

 private:
  static u32 GenerateRecord(const BlkCommInitParamTag *param, bool create, RecordRef *out);
  static u32 IsAlive(BlkCommShmInfoTag *record, u32 *flag);
  static u32 GetResponse(BlkCommShmInfoTag *record, void *out, u32 outMax);
  // Writes a request header and its payload, signals the request and waits for the answer while the server
  // stays alive, at most timeoutMs in all.
  static u32 InnerCommit(BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header, const void *data, u32 len,
                         u32 timeoutMs);
  static u32 InnerWait(BlkCommShmInfoTag *record, u32 signal, u32 timeoutMs, void *out, u32 outMax);
  static u32 InnerNotify(BlkCommShmInfoTag *record, u32 signal, const void *data, u32 len, u32 refusal);
  static u32 ReadHeader(BlkCommShmInfoTag *record, BlkShmCommHeaderTag *header);
  static u32 CopyPayload(BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header, void *out, u32 outMax);

  CCommShmSessionRecord<BlkCommShmInfoTag> sessions_;
};

}  // namespace qe::channel
