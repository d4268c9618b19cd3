// Request/response channel between processes over a named shared-memory area ("N"), a named mutex
// (N + "_Mutex_Communication") and three named events (N + "_Event_Request", "_Event_Response",
// "_Event_Connected"). A server creates the channel and keeps a heart-beat on the connected event; clients
// join it by name, send requests and wait for answers or notifications. The area starts with a 256-byte
// header (below) followed by the payload; everything read from it is checked against the area's size.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkCommShmInitParamTag {
  u32 reserved[4];   // not used by the channel
  char name[260];    // up to 259 characters and NUL
  u32 capacity;      // payload bytes after the header
};

struct BlkCommInitParamTag {
  u32 kind;          // 2: security and securityData are passed on; otherwise security 0
  BlkCommShmInitParamTag shm;
  u32 security;
  u64 securityData;
};

struct BlkCommNotifyDataTag {
  u32 signal;
  const void *data;
  u32 len;
};

// Header at offset 0 of the area, all fields little-endian u32.
struct BlkShmCommHeaderTag {
  u32 kind;     // 0 request, 1 notification or answer
  u32 signal;   // 0 in a request
  u32 marker;   // 2 in a request, 0 otherwise
  u32 refusal;  // 0, or the error with which the server refused the last request
  u32 length;   // payload length
  u32 offset;   // payload offset (256; 0 without payload)
  u8 zero[232];
};
static_assert(sizeof(BlkShmCommHeaderTag) == 256);

QE_API u32 QeCommunicationInit();
QE_API u32 QeCommunicationRelease();
QE_API u32 QeCommConnectAsServer(const BlkCommInitParamTag *param, void **h);
QE_API u32 QeCommConnect(const BlkCommInitParamTag *param, u32 timeoutMs, void **h);
QE_API u32 QeCommDisconnect(void *h);
QE_API u32 QeCommIsConnected(void *h, u32 *flag);
QE_API u32 QeCommPing(const BlkCommInitParamTag *param);
QE_API u32 QeCommCommit(void *h, const void *data, u32 len, void *out, u32 outMax);
QE_API u32 QeCommListen(void *h, void *buf, u32 *len);
QE_API u32 QeCommNotify(void *h, const BlkCommNotifyDataTag *notify);
QE_API u32 QeCommWaitForSignal(void *h, u32 signal, u32 timeoutMs, void *out, u32 outMax);

namespace qe::channel {
// Overall bound of one request while the server stays alive.
constexpr u32 kRequestTimeoutMs = 30000;
}  // namespace qe::channel
