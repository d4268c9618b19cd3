/*
 * Ties a connection to a scope: the constructor prepares and connects the caller's socket object,
 * and the destructor closes it.
 */
#include "karnelo/TokraSocketAutoConnect.h"

#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"

namespace Tokra {

CSlotAutoConnectAndLock::CSlotAutoConnectAndLock(CTokraSocketIns* socket, u32 slot) : m_socket(socket) {
  if (m_socket == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  // If Init or ConnectSocket throws, construction is incomplete and the destructor does not run.
  m_socket->Init(slot);
  m_socket->ConnectSocket();
  LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::g_TokenTrace, 3,
                                                 "CSlotAutoConnectAndLock ConnectSocket Success\n");
}

CSlotAutoConnectAndLock::~CSlotAutoConnectAndLock() {
  m_socket->CloseSocket();
  LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::g_TokenTrace, 3,
                                                 "CSlotAutoConnectAndLock CloseSocket Success\n");
}

}  // namespace Tokra
