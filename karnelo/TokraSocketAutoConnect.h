// Connects a command object to a slot for the length of one operation.
#pragma once

#include "karnelo/TokraSocket.h"

namespace Tokra {

class CSlotAutoConnectAndLock {
 public:
  // Init and ConnectSocket on the object; the connection failure (0x8010002E) passes to the caller.
  CSlotAutoConnectAndLock(CTokraSocketIns* socket, u32 slot);
  // Closes the connection (and wipes the object's answer buffer).
  ~CSlotAutoConnectAndLock();
  CSlotAutoConnectAndLock(const CSlotAutoConnectAndLock&) = delete;
  CSlotAutoConnectAndLock& operator=(const CSlotAutoConnectAndLock&) = delete;

 private:
  CTokraSocketIns* m_socket;
  LGN::CCriticalSection m_lock;
};

}  // namespace Tokra
