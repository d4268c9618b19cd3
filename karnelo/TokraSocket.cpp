/*
 * Exchanges commands with a daemon over a socket whose path depends on the slot, and splits each
 * answer into payload and status word. Init must run before ConnectSocket, because it builds the
 * path that ConnectSocket uses. Execute then sends one command, reads one answer and lets
 * ParseTokraAnswer cut off the status word. Its short form keeps the answer in the object's own
 * buffer, from which GetData and GetAllData copy. Failed exchanges are thrown, while status words
 * are returned.
 */
#include "karnelo/TokraSocket.h"

#include <cstdio>
#include <cstring>

#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"

namespace Tokra {

namespace {

// Header bytes a HeaderOnly trace shows: CLA INS P1 P2 of a command, type and length of a frame.
constexpr u32 kTracedHeader = 4;

// Without full, at most the first 4 bytes are dumped, but the label keeps the real length: a
// 21-byte command shows 4 bytes and "21 bytes, data withheld".
void TraceBytes(const LGN::CTrace& trace, const char* title, const u8* bytes, u32 length, bool full) {
  if (!LGN::IsTraceEnabled()) return;
  if (full) {
    trace.WriteHex(3, title, bytes, static_cast<int>(length));
    return;
  }
  char label[160];
  LGN::ChTraitsEx::FormatNP(label, sizeof label, "%s (%u bytes, data withheld)", title, length);
  trace.WriteHex(3, label, bytes, static_cast<int>(length < kTracedHeader ? length : kTracedHeader));
}

u32 ReadU32Be(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

}  // namespace

bool BuildTokraSocketPath(char* out, size_t room, const char* folder, u32 slot) {
  char name[64];
  if (slot == TOKRA_MANAGEMENT_SLOT) {
    std::snprintf(name, sizeof name, "%s_%s", "KRN", "TALV");
  } else {
    std::snprintf(name, sizeof name, "%s_%s_%u", "KRN", "TALV", slot);
  }
  // snprintf returns the length the whole path needs, so a result equal to room already means
  // truncation, as the ending zero takes one byte.
  int n = std::snprintf(out, room, "%s/.%s.%s", folder, name, "sock");
  return n > 0 && static_cast<size_t>(n) < room;
}

CTokraSocketIns::CTokraSocketIns() : m_timeoutMs(CurrentSettings()->daemonTimeoutMs) { SetUpBuffer(); }

// m_ownsSocket stays false here, so the destructor wipes the answer but leaves the descriptor
// open.
CTokraSocketIns::CTokraSocketIns(int borrowedDescriptor)
    : ClientSocket(borrowedDescriptor), m_timeoutMs(CurrentSettings()->daemonTimeoutMs) {
  SetUpBuffer();
}

CTokraSocketIns::~CTokraSocketIns() {
  if (m_ownsSocket) {
    CloseSocket();
  } else {
    std::memset(m_answer, 0, TOKRA_ANSWER_ROOM);  // answers are wiped before their memory goes back
  }
}

void CTokraSocketIns::SetUpBuffer() {
  m_answer = m_buffer.GetBufferSetLength(TOKRA_ANSWER_ROOM, LGN::LGN_BUFFER_ZERO_FILL);
}

u32 CTokraSocketIns::Init(u32 slot) {
  auto settings = CurrentSettings();
  m_timeoutMs = settings->daemonTimeoutMs;
  // A path that does not fit is stored as empty rather than cut short, and Init still answers 0.
  if (!BuildTokraSocketPath(m_path, sizeof m_path, settings->socketDir.c_str(), slot)) m_path[0] = '\0';
  m_slot = slot;
  m_lastError = 0;
  return 0;
}

u32 CTokraSocketIns::ConnectSocket() {
  const LGN::CTraceFileAndLineInfo trace(__FILE__, __LINE__);
  if (int r = ClientInitSession(); r != 0) {
    trace(LGN::g_TokenTrace, 3, "CTokraSocketIns ConnectSocket Fail:%x\n", r);
    LGN::ThrowLgnException(TOKRA_ERR_NO_READERS);
  }
  if (int r = ClientSetupSession(m_path); r != 0) {
    trace(LGN::g_TokenTrace, 3, "CTokraSocketIns ClientSetupSession Fail:%x\n", r);
    LGN::ThrowLgnException(TOKRA_ERR_NO_READERS);
  }
  // Set after both steps have succeeded; from here on the destructor closes the connection.
  m_ownsSocket = true;
  return 0;
}

void CTokraSocketIns::CloseSocket() {
  // The answer is zeroed but its length is kept, so callers must copy what they need before
  // closing.
  std::memset(m_answer, 0, TOKRA_ANSWER_ROOM);
  ClientCloseSession();
  m_ownsSocket = false;
}

u32 CTokraSocketIns::Execute(const u8* command, u32 commandLength, ExchangeTrace traceMode) {
  // The previous exchange left its payload length here, so the full capacity is restored before
  // the receive.
  m_answerLength = TOKRA_ANSWER_ROOM;
  return Execute(command, commandLength, m_answer, &m_answerLength, traceMode);
}

// With a caller's buffer, m_lastError is updated but GetLength and GetData still describe the
// object's own buffer.
u32 CTokraSocketIns::Execute(const u8* command, u32 commandLength, u8* answer, u32* answerLength,
                             ExchangeTrace traceMode) {
  if (command == nullptr || commandLength == 0 || answer == nullptr || answerLength == nullptr)
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  const bool full = traceMode == ExchangeTrace::Full;
  LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 3, 0, "CTokraSocketIns Execute");
  trace("<Function %s Entry>", "CTokraSocketIns Execute");
  char title[64];
  LGN::ChTraitsEx::FormatNP(title, sizeof title, "Send Data to Slot id :%d", static_cast<int>(m_slot));
  TraceBytes(trace, title, command, commandLength, full);

  // A failed send or receive ends the exchange with the socket client's result as the code.
  auto fail = [&](const char* step, int result) {
    // errno is saved first because the trace calls may change it.
    int saved = errno;
    trace("%s failed!! errno:%d,%s\n", step, saved, std::strerror(saved));
    trace("Error :%x", static_cast<u32>(result));
    trace.SetError(static_cast<u32>(result));
    LGN::ThrowLgnException(static_cast<u32>(result));
  };
  if (int r = ClientSendData(command, commandLength, m_timeoutMs); r != 0) fail("ClientSendData", r);
  if (int r = ClientRecvData(answer, answerLength, m_timeoutMs); r != 0) fail("ClientRecvData", r);
  const u32 length = *answerLength;
  LGN::ChTraitsEx::FormatNP(title, sizeof title, "Recv Data From Slot id :%d", static_cast<int>(m_slot));
  // An answer under 2 bytes has no status word to index, and length - 2 would wrap around.
  if (full || length < 2) {
    TraceBytes(trace, title, answer, length, true);
  } else {
    trace("%s (%u bytes, data withheld), SW %02X%02X", title, length, answer[length - 2], answer[length - 1]);
  }

  if (length < 2) trace.SetError(TOKRA_TRANSPORT_ERROR);
  return ParseTokraAnswer(answer, answerLength, &m_lastError);
}

u32 ParseTokraAnswer(const u8* answer, u32* length, u32* lastError) {
  // A single byte (or nothing) holds no status word: the daemon broke the exchange.
  if (answer == nullptr || length == nullptr || lastError == nullptr || *length < 2)
    LGN::ThrowLgnException(TOKRA_TRANSPORT_ERROR);
  const u32 n = *length;
  // Tested before the status word, or FF FF would be taken for one. For example, 80 10 00 2E FF FF
  // gives last error 0x8010002E and the length stays 6.
  if (n == 6 && answer[4] == 0xFF && answer[5] == 0xFF) {
    *lastError = ReadU32Be(answer);
    return TOKRA_TRANSPORT_ERROR;
  }
  // For 01 02 90 00, n is 4, sw becomes 0x9000 and the length drops to 2.
  const u32 sw = (static_cast<u32>(answer[n - 2]) << 8) | answer[n - 1];
  *length = n - 2;
  *lastError = CardStatusCode(sw);
  return sw;
}

bool CTokraSocketIns::GetData(u8* destination, u32 offset, u32 length) const {
  if (destination == nullptr && length > 0) return false;
  // Subtracting avoids overflow: with 10 bytes held, offset 8 and length 0xFFFFFFFC would add up
  // to 4, but 10 - 8 leaves 2 and the request is refused.
  if (offset > m_answerLength || length > m_answerLength - offset) return false;
  if (length > 0) std::memcpy(destination, m_answer + offset, length);
  return true;
}

// After a transport-error answer this copies all 6 bytes, code and FF FF included.
bool CTokraSocketIns::GetAllData(u8* destination, u32 room) const {
  if (room < m_answerLength || (destination == nullptr && m_answerLength > 0)) return false;
  if (m_answerLength > 0) std::memcpy(destination, m_answer, m_answerLength);
  return true;
}

}  // namespace Tokra
