/*
 * Publishes the table of token functions and carries out the management, event, random-byte and
 * device-parameter calls. Calls that reach the daemon hand a lambda to OnSlot, or to
 * OnSlotWithConfig when the device configuration is needed, and the lambda works on the socket it
 * receives. Slot listing and events use the management slot, whichever slot the caller names.
 * Results come back by two routes, a returned code or an exception, and callers have to handle
 * both. The process-wide token list is separate from this path.
 */
#include "karnelo/TokraToken.h"

#include <cstdlib>
#include <cstring>

#include "karnelo/Bin/LGN30/lgncoll.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraObjectStore.h"
#include "karnelo/TokraOperation.h"
#include "karnelo/TokraSign.h"

using namespace Tokra;

namespace {

// TokraT_ManTokenParam answers this id with 0 and opens no connection.
constexpr u32 kManTokenParamNoOp = 100102;
constexpr u32 kCapabilityParam = 100001;

// Entries are told apart by position, so inserting one shifts all that follow: TokraT_GetSlotList
// is the fourth, at index 3. TokraT_ECCSign and TokraT_EccSign differ only in case but are
// separate entries.
const TokraFunctionList g_tokenFunctionList = {
    TOKRA_FUNCTION_LIST_VERSION,
    {Entry(TokraT_ContextInit), Entry(TokraT_ContextFinal), Entry(TokraT_AddCertToSystem),
     Entry(TokraT_GetSlotList), Entry(TokraT_AppendEventInfo), Entry(TokraT_WaitForEvent),
     Entry(TokraT_InitToken), Entry(TokraT_ClearToken), Entry(TokraT_GetRandBytes),
     Entry(TokraT_ManTokenParam), Entry(TokraT_GetDeviceInfo),
     Entry(TokraT_GetObjectList), Entry(TokraT_CreateObject), Entry(TokraT_ReadObject),
     Entry(TokraT_ReadObjectEx), Entry(TokraT_UpdateObject), Entry(TokraT_DeleteObject),
     Entry(TokraT_Login), Entry(TokraT_Logout), Entry(TokraT_SetPin), Entry(TokraT_ChangePin),
     Entry(TokraT_ReloadPin),
     Entry(TokraT_GeneratePairKey), Entry(TokraT_GeneratePairKeyEx), Entry(TokraT_ImportPairKey),
     Entry(TokraT_ExportPairKey), Entry(TokraT_RsaEncrypt), Entry(TokraT_RsaDecrypt),
     Entry(TokraT_RsaSign), Entry(TokraT_ECCSign), Entry(TokraT_RsaSign_talv), Entry(TokraT_RsaVerify),
     Entry(TokraT_DevAlgCalc), Entry(TokraT_EccSign), Entry(TokraT_EccVerify), Entry(TokraT_EccEncrypt),
     Entry(TokraT_EccDecrypt),
     Entry(TokraT_Login_HMRV),
     nullptr /* end */}};

}  // namespace

namespace Tokra {

struct CTokraTokenList::Map {
  LGN::CLgnMap<u32, CTokraTokenSlot*> slots;
};

CTokraTokenList::CTokraTokenList() : m_map(new Map) {}

CTokraTokenList::~CTokraTokenList() {
  // The list owns its slot objects, so they are deleted before the map. GetNextAssoc moves pos on
  // before the delete, and a null pos ends the walk.
  LGN::CLgnMap<u32, CTokraTokenSlot*>::POSITION pos = m_map->slots.GetStartPosition();
  while (pos != nullptr) {
    u32 slot = 0;
    CTokraTokenSlot* object = nullptr;
    m_map->slots.GetNextAssoc(pos, slot, object);
    delete object;
  }
  delete m_map;
}

u32 CTokraTokenList::Count() const { return static_cast<u32>(m_map->slots.GetCount()); }

CTokraTokenList& TokenList() {
  // Built on the first call and destroyed at process exit or unload; initialising a local static
  // is thread-safe in C++.
  static CTokraTokenList list;
  return list;
}

void Token_unload() {
  LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 5, 0, "Token_unload");
  trace("<Function %s Entry>", "Token_unload");
}

namespace {
// Runs at process exit, or when the library is unloaded.
[[maybe_unused]] const bool g_unloadRegistered = std::atexit(Token_unload) == 0;
}  // namespace

}  // namespace Tokra

KRN_API u32 TokraT_GetFunctionList(const TokraFunctionList** list) {
  // The caller receives a pointer to a constant with static lifetime and must not free it.
  if (list == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  *list = &g_tokenFunctionList;
  return 0;
}

KRN_API u32 TokraT_ContextInit(u32* context) {
  return OnSlot(TOKRA_MANAGEMENT_SLOT, [&](CTokraSocketIns& socket) {
    socket.Tokra_ContextInit(context);
    return 0u;
  });
}

KRN_API u32 TokraT_ContextFinal() { return 0; }

KRN_API u32 TokraT_AddCertToSystem() { return 0; }

KRN_API u32 TokraT_GetSlotList(u32 /*ignored*/, u32* ids, u32* count) {
  LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 5, 0, "TokraT_GetSlotList");
  trace("<Function %s Entry>", "TokraT_GetSlotList");
  return OnSlot(TOKRA_MANAGEMENT_SLOT,
                [&](CTokraSocketIns& socket) { return socket.Tokra_GetReaderList(ids, count); });
}

KRN_API u32 TokraT_AppendEventInfo(u32 slot, const TOKRA_EVENT_INFO* info) {
  if (info == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  // The event travels over the management connection; the slot it concerns is only an argument.
  return OnSlot(TOKRA_MANAGEMENT_SLOT,
                [&](CTokraSocketIns& socket) { return socket.Tokra_AppendEventInfo(slot, info); });
}

KRN_API u32 TokraT_WaitForEvent(u32 flag, u32 value, TOKRA_EVENT_INFO* info, u32* offset) {
  if (info == nullptr || offset == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  u32 result = OnSlot(TOKRA_MANAGEMENT_SLOT, [&](CTokraSocketIns& socket) {
    // The flag is narrowed to one byte, so 0x101 arrives as 1.
    return socket.Tokra_WaitForEvent(static_cast<u8>(flag), value, info, offset);
  });
  // Any nonzero code is replaced by this single error; an exception thrown inside OnSlot keeps its
  // own code.
  if (result != 0) LGN::ThrowLgnException(TOKRA_ERR_WAIT_EVENT);
  return 0;
}

// Empties the object store's header; with flag set, blanks the label. Both the header write and the
// event that tells other processes are reported.
KRN_API u32 TokraT_ClearToken(u32 slot, u32 flag) {
  OnSlot(slot, [&](CTokraSocketIns& socket) {
    // An entry with flags 0 counts as free, so a zeroed header leaves no object to list.
    u8 header[STORE_HEADER_SIZE] = {};
    socket.Tokra_UpdateBin(FILE_ID_STORE_HEADER, 0, sizeof header, header);
    if (flag != 0) {
      // 32 spaces and a terminator; parameter 1 is the label, as in the PIN operations.
      char blank[33];
      std::memset(blank, ' ', 32);
      blank[32] = '\0';
      try {
        socket.Tokra_DeviceParam(nullptr, 1, blank);
      } catch (const LGN::CLgnException&) {
        // the store is already empty; a label that stays is not a failure of the clearing
      }
    }
    return 0u;
  });
  const TOKRA_EVENT_INFO event{};  // a zeroed record: the clearing names no event code
  // An exception from the header write skips this, so other processes are not told of a clearing
  // that failed.
  return TokraT_AppendEventInfo(slot, &event);
}

KRN_API u32 TokraT_GetRandBytes(u32 slot, u8* buffer, u32 length) {
  return OnSlot(slot, [&](CTokraSocketIns& socket) {
    u32 result = socket.Tokra_GetRandBytes(buffer, length);
    if (result != 0) LGN::ThrowLgnException(result);
    return 0u;
  });
}

KRN_API u32 TokraT_ManTokenParam(u32 slot, u32 id, void* data) {
  if (id == kManTokenParamNoOp) return 0;
  if (id == kCapabilityParam)
    return OnSlot(slot, [&](CTokraSocketIns& socket) { return socket.Tokra_DeviceParam(nullptr, id, data); });
  // Other ids, such as 7 for the token flags, go with the loaded configuration.
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    return socket.Tokra_DeviceParam(&config, id, data);
  });
}

KRN_API u32 TokraT_GetDeviceInfo(u32 slot, u32 /*ignored*/, S_DEV_CONFIG* config) {
  if (config == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return OnSlot(slot, [&](CTokraSocketIns& socket) { return socket.Tokra_LoadConfig(config); });
}
