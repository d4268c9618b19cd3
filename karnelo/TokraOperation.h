// One token operation: a command object connected to the slot for the length of the call, optionally with
// the slot's configuration record loaded first.
#pragma once

#include "karnelo/TokraSocket.h"
#include "karnelo/TokraSocketAutoConnect.h"

namespace Tokra {

template <class Operation>
u32 OnSlot(u32 slot, Operation operation) {
  CTokraSocketIns socket;
  CSlotAutoConnectAndLock connection(&socket, slot);
  return operation(socket);
}

template <class Operation>
u32 OnSlotWithConfig(u32 slot, Operation operation) {
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    S_DEV_CONFIG config;
    config.Clear();
    socket.Tokra_LoadConfig(&config);
    return operation(socket, config);
  });
}

}  // namespace Tokra
