/*
 * Answers the provider's slot, token, mechanism, event and PIN calls and hands out its function
 * table. Entries that need the token cast the slot to 32 bits and call the TokraT_ layer inside
 * Frame, while mechanism answers come from a constant table without touching a device. The event
 * position is the one variable kept here: P11_TOKEN_ContextInit and P11_TOKEN_WaitEvent both pass
 * its address down. P11_TOKEN_InitToken and P11_TOKEN_LogOut also go through P11_TOKEN_CleanCache,
 * so that cached objects do not outlive the state they were read in.
 */
#include "karnelo/P11Token.h"

#include <cstring>
#include <new>
#include <vector>

#include "karnelo/P11Frame.h"
#include "karnelo/P11ObjectList.h"
#include "karnelo/P11TokenObjects.h"
#include "karnelo/TokraSocket.h"
#include "karnelo/TokraToken.h"

using namespace Tokra;

namespace {

// One position for the whole process, not one per slot. Nothing in this file assigns it after the
// initial 0; it moves only through the address given to the token layer.
u32 g_u32EventOffset = 0;

// The most slot ids one reader-list answer can carry.
constexpr u32 kMaxReaders = (TOKRA_ANSWER_ROOM - 3 - 2) / 4;

// The length is not checked against room, so the text must fit: P11_TOKEN_GetSlotInfo passes 5
// characters for a 64-byte field and 19 for a 32-byte one. The terminator is not copied; the zero
// bytes behind the text come from the memset, which therefore has to run first.
void CopyPadded(CK_UTF8CHAR* out, size_t room, const char* text) {
  std::memset(out, 0, room);
  std::memcpy(out, text, std::strlen(text));
}

// Token information from the record's 160-byte image (32-bit numbers widened).
void FillTokenInfo(const S_DEV_CONFIG& config, CK_TOKEN_INFO* info) {
  // The image holds 96 bytes of text, 44 bytes of numbers, 4 version bytes and 16 bytes of time,
  // which makes the 160.
  const u8* image = config.bytes + devcfg::TOKEN_INFO;
  std::memcpy(info->label, image, 32);
  std::memcpy(info->manufacturerID, image + 32, 32);
  std::memcpy(info->model, image + 64, 16);
  std::memcpy(info->serialNumber, image + 80, 16);
  // Each number takes 4 bytes from offset 96 on, so number(10), the last one, is read at offset
  // 136. CK_ULONG is wider than that on some platforms, which is why the structure is filled field
  // by field and not copied whole.
  auto number = [&](u32 index) { return static_cast<CK_ULONG>(config.U32(devcfg::TOKEN_INFO + 96 + 4 * index)); };
  info->flags = number(0);
  info->ulMaxSessionCount = number(1);
  info->ulSessionCount = number(2);
  info->ulMaxRwSessionCount = number(3);
  info->ulRwSessionCount = number(4);
  info->ulMaxPinLen = number(5);
  info->ulMinPinLen = number(6);
  info->ulTotalPublicMemory = number(7);
  info->ulFreePublicMemory = number(8);
  info->ulTotalPrivateMemory = number(9);
  info->ulFreePrivateMemory = number(10);
  // The eleven numbers end at 96 + 44 = 140, where the version bytes start; the time follows at
  // 144.
  const u8* tail = image + 96 + 44;
  info->hardwareVersion = {tail[0], tail[1]};
  info->firmwareVersion = {tail[2], tail[3]};
  std::memcpy(info->utcTime, tail + 4, 16);

  // These bits are added to the flags the record carries. The step has to follow the assignment
  // from number(0), which would wipe them.
  info->flags |= CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  // The status argument is the offset of a PIN status, with the allowed tries at +1 and the tries
  // left at +2. With 10 allowed and 10 left no flag is set; with 1 left the count-low and
  // final-try flags are set; with 0 left, count-low and locked. A maximum of 0 sets nothing.
  auto pinFlags = [&](u32 status, CK_FLAGS countLow, CK_FLAGS locked, CK_FLAGS finalTry) {
    const u8 maximum = config.bytes[status + 1];
    const u8 left = config.bytes[status + 2];
    if (maximum <= left) return;
    info->flags |= countLow;
    if (left == 0) info->flags |= locked;
    if (left == 1) info->flags |= finalTry;
  };
  // STATUS_B feeds the security officer's flags and STATUS_A the user's; exchanging the two would
  // report one PIN's lock as the other's.
  pinFlags(devcfg::STATUS_B, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY);
  pinFlags(devcfg::STATUS_A, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY);
}

// A caller finds a function by its place in the table, so inserting or reordering entries would
// shift the ones behind. There are 50 functions, as PROVIDER_FUNCTION_COUNT says, and then a null
// pointer.
const ProviderFunctionList g_PT_functionList = {
    0x03010001,
    {Entry(P11_TOKEN_ContextInit), Entry(P11_TOKEN_ContextFinal), Entry(P11_TOKEN_GetSlotList),
     Entry(P11_TOKEN_GetSlotInfo), Entry(P11_TOKEN_GetTokenInfo), Entry(P11_TOKEN_GetMechanismList),
     Entry(P11_TOKEN_GetMechanismInfo), Entry(P11_TOKEN_InitToken), Entry(P11_TOKEN_CleanCache),
     Entry(P11_TOKEN_InitPIN), Entry(P11_TOKEN_SetPIN), Entry(P11_TOKEN_Login), Entry(P11_TOKEN_LogOut),
     Entry(P11_TOKEN_GetAttribute), Entry(P11_TOKEN_SetAttribute), Entry(P11_TOKEN_RemoveAttribute),
     Entry(P11_TOKEN_CreateObjcet), Entry(P11_TOKEN_CreateTokenObjcet), Entry(P11_TOKEN_DeleteObject),
     Entry(P11_TOKEN_GetObjectSize), Entry(P11_TOKEN_FindObjectsInit), Entry(P11_TOKEN_FindObjects),
     Entry(P11_TOKEN_FindObjectsFinal), Entry(P11_TOKEN_EncryptInit), Entry(P11_TOKEN_EncryptUpdate),
     Entry(P11_TOKEN_EncryptFinal), Entry(P11_TOKEN_DecryptInit), Entry(P11_TOKEN_Decrypt),
     Entry(P11_TOKEN_DecryptUpdate), Entry(P11_TOKEN_DecryptFinal), Entry(P11_TOKEN_DigestInit),
     Entry(P11_TOKEN_Digest), Entry(P11_TOKEN_DigestUpdate), Entry(P11_TOKEN_DigestFinal), Entry(P11_TOKEN_Sign),
     Entry(P11_TOKEN_Verify), Entry(P11_TOKEN_VerifyRecover), Entry(P11_TOKEN_SeedRandom),
     Entry(P11_TOKEN_GenerateRandom), Entry(P11_TOKEN_GeneratePairKey), Entry(P11_TOKEN_GeneratePairKey_1),
     Entry(P11_TOKEN_GeneratePairKeyEx), Entry(P11_TOKEN_ExportPairKey), Entry(P11_TOKEN_ManTokenParam),
     Entry(P11_TOKEN_SignPKCS7), Entry(P11_TOKEN_AppendEvent), Entry(P11_TOKEN_WaitEvent),
     Entry(P11_TOKEN_Base64Encode), Entry(P11_TOKEN_Base64Decode), Entry(P11_TOKEN_Sign_TALV),
     nullptr /* end */}};

}  // namespace

namespace Tokra {

// A row is type, smallest key, largest key and flags: a query for 0x1041 answers 256, 256 and
// 0x2B00. The row order is the order P11_TOKEN_GetMechanismList reports. With fewer rows than
// MECHANISM_COUNT the rest would be filled with zeros, and type 0, which is a real row here, would
// be listed again.
const MechanismEntry g_MechanismList[MECHANISM_COUNT] = {
    {0x1040, 256, 256, 0x10001},      {0x1041, 256, 256, 0x2B00},       {0x0, 1024, 2048, 0x10001},
    {0x1, 1024, 2048, 0x2B00},        {0x5, 1024, 2048, 0x2801},        {0x6, 1024, 2048, 0x2801},
    {0x40, 1024, 2048, 0x2801},       {0x41, 1024, 2048, 0x2801},       {0x42, 1024, 2048, 0x2801},
    {0x80130000, 1024, 2048, 0x2801}, {0x120, 8, 8, 0x8000},            {0x131, 192, 192, 0x8000},
    {0x80110000, 16, 16, 0x8000},     {0x80120000, 16, 16, 0x8000},     {0x122, 8, 8, 0x300},
    {0x121, 8, 8, 0x300},             {0x125, 8, 8, 0x300},             {0x133, 24, 24, 0x300},
    {0x132, 24, 24, 0x300},           {0x136, 24, 24, 0x300},           {0x80110002, 16, 16, 0x300},
    {0x80110102, 16, 16, 0x300},      {0x80110101, 16, 16, 0x300},      {0x80110001, 16, 16, 0x300},
    {0x80120002, 16, 16, 0x300},      {0x80120102, 16, 16, 0x300},      {0x80120101, 16, 16, 0x300},
    {0x80120001, 16, 16, 0x300},      {0x210, 0, 0, 0x400},             {0x220, 0, 0, 0x400},
    {0x250, 0, 0, 0x400},             {0x260, 0, 0, 0x400},             {0x270, 0, 0, 0x400}};

u32 EventOffset() { return g_u32EventOffset; }

}  // namespace Tokra

KRN_API u32 TokraPT_GetFunctionList(const ProviderFunctionList** list) {
  // No Frame is needed because nothing here can throw. The caller receives a pointer to static
  // constant data and must not free it.
  if (list == nullptr) return TOKRA_ERR_INVALID_PARAM;
  *list = &g_PT_functionList;
  return 0;
}

KRN_API u32 P11_TOKEN_ContextInit() {
  return Frame({"P11_TOKEN_ContextInit Error=%08X\n", 3, true},
               [] { return TokraT_ContextInit(&g_u32EventOffset); });
}

KRN_API u32 P11_TOKEN_ContextFinal() {
  return Frame({"P11_TOKEN_ContextFinal Error=%08X\n", 3, true}, [] { return TokraT_ContextFinal(); });
}

KRN_API u32 P11_TOKEN_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  LGN::CTrace scope(__FILE__, __LINE__, LGN::g_TokenTrace, 5, 0, "P11_TOKEN_GetSlotList");
  scope("<Function %s Entry>", "P11_TOKEN_GetSlotList");
  return Frame({"P11_TOKEN_GetSlotList Error=%08X\n", 3, false, "P11_TOKEN_GetSlotList Error!!!\n"}, [&] {
    if (count == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    // The token layer writes 32-bit ids while CK_SLOT_ID can be wider, so they are collected here
    // and widened one by one below.
    std::vector<u32> ids(kMaxReaders);
    // Goes in as the room in ids and comes back as the number of readers listed.
    u32 listed = kMaxReaders;
    u32 result = TokraT_GetSlotList(tokenPresent, ids.data(), &listed);
    TraceResult({"P11_TOKEN_GetSlotList Error=%08X\n"}, result, __LINE__);
    if (result != 0) return result;
    // With room for 2 ids and 3 readers listed, the count becomes 3 and no id is written, so the
    // caller can retry with a larger list. A null list skips this test and only learns the count.
    if (list != nullptr && *count < listed) {
      *count = listed;
      return TOKRA_ERR_BUFFER_TOO_SMALL;
    }
    if (list != nullptr) {
      for (u32 i = 0; i < listed; ++i) list[i] = ids[i];
    }
    *count = listed;
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  return Frame({"P11_TOKEN_GetSlotInfo Error=%08X\n", 3, true, "DoGlobalEvent Error!!!\n"}, [&] {
    if (info == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    // Both texts are constants written before the device is asked, so they are already in place if
    // the device call throws.
    CopyPadded(info->slotDescription, sizeof info->slotDescription, "Tokra");
    CopyPadded(info->manufacturerID, sizeof info->manufacturerID, "Karnelo Corporation");
    S_DEV_CONFIG config;
    config.Clear();
    TokraT_GetDeviceInfo(static_cast<u32>(slot), 0xE0000, &config);
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info, S_DEV_CONFIG* config) {
  return Frame({"P11_TOKEN_GetTokenInfo Error=%08X\n", 3, false, "P11_TOKEN_GetTokenInfo Error!!!\n"}, [&] {
    // The caller's record is needed even when only info is wanted, because FillTokenInfo takes its
    // values from it. For the same reason this call has to come first.
    TokraT_GetDeviceInfo(static_cast<u32>(slot), 0, config);
    if (info != nullptr) FillTokenInfo(*config, info);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (count == nullptr) return TOKRA_ERR_INVALID_PARAM;
  if (list == nullptr) {
    *count = MECHANISM_COUNT;
    return 0;
  }
  // Tested before the first write, so the list is never left half filled. A larger count is
  // brought down to 33 at the end.
  if (*count < MECHANISM_COUNT) return TOKRA_ERR_NO_ROOM;
  for (u32 i = 0; i < MECHANISM_COUNT; ++i) list[i] = g_MechanismList[i].type;
  *count = MECHANISM_COUNT;
  return 0;
}

// An unknown mechanism is refused rather than answered with success and an untouched output.
KRN_API u32 P11_TOKEN_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return TOKRA_ERR_INVALID_PARAM;
  // No type occurs twice in the table, so the first match is the only one.
  for (const MechanismEntry& entry : g_MechanismList) {
    if (entry.type != type) continue;
    info->ulMinKeySize = entry.minKeySize;
    info->ulMaxKeySize = entry.maxKeySize;
    info->flags = entry.flags;
    return 0;
  }
  return TOKRA_ERR_MECHANISM_INVALID;
}

KRN_API u32 P11_TOKEN_AppendEvent(const TOKRA_EVENT_INFO* info) {
  return Frame({"P11_TOKEN_WaitEvent Error=%08X\n"}, [&] { return TokraT_AppendEventInfo(0, info); });
}

KRN_API u32 P11_TOKEN_ManTokenParam(CK_SLOT_ID slot, u32 id, void* data) {
  return Frame({"P11_TOKEN_ManTokenParam Error=%08X\n"},
               [&] { return TokraT_ManTokenParam(static_cast<u32>(slot), id, data); });
}

KRN_API u32 P11_TOKEN_WaitEvent(u32 flag, u32 value, TOKRA_EVENT_INFO* info) {
  return Frame({"P11_TOKEN_WaitEvent Error=%08X\n"},
               [&] { return TokraT_WaitForEvent(flag, value, info, &g_u32EventOffset); });
}

// The token takes no seed: the seed is accepted and left alone (it may be read-only memory of the caller).
KRN_API u32 P11_TOKEN_SeedRandom(CK_SLOT_ID, CK_ULONG, CK_ULONG, CK_BYTE* seed, CK_ULONG length) {
  // A null seed is fine as long as its length is 0.
  return seed == nullptr && length > 0 ? TOKRA_ERR_INVALID_PARAM : 0;
}

KRN_API u32 P11_TOKEN_GenerateRandom(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_BYTE* buffer, CK_ULONG length) {
  return Frame({"P11_TOKEN_GenerateRandom Error=%08X\n"}, [&] {
    // Where CK_ULONG has 64 bits, the cast below would cut a length of 0x100000010 to 16 and leave
    // the rest of the buffer unfilled.
    if (length > 0xFFFFFFFFu) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    return TokraT_GetRandBytes(static_cast<u32>(slot), buffer, static_cast<u32>(length));
  });
}

// PINs and initialisation. Emptying the cache drops the slot's cached objects (logout clears them with the
// PIN cache), so the next search reads the token again.
KRN_API u32 P11_TOKEN_CleanCache(CK_SLOT_ID slot, u32 mask) {
  return Frame({"P11_TOKEN_CleanCache Error=%08X\n"}, [&] {
    ObjectList().CleanCache(slot, mask);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_InitToken(CK_SLOT_ID slot, const S_DEV_INITINFO* init) {
  return Frame({"P11_TOKEN_InitToken Error=%08X\n"}, [&] {
    // A failed initialisation returns here, with the cache as it was and no event sent.
    if (u32 result = TokraT_InitToken(static_cast<u32>(slot), init); result != 0) return result;
    // The cached objects describe the content from before the initialisation. They are dropped
    // before the event goes out, so a listener that reacts with a search does not meet them. The
    // codes of both calls leave the answer unchanged, as the token is already initialised by then.
    P11_TOKEN_CleanCache(slot, 3);
    const TOKRA_EVENT_INFO event = MakeEventInfo(eventinfo::CODE_INITIALISED, static_cast<u32>(slot));
    P11_TOKEN_AppendEvent(&event);
    return 0u;
  });
}

KRN_API u32 P11_TOKEN_InitPIN(CK_SLOT_ID slot, const u8* pin, u32 length) {
  // The pointer and length ahead of the PIN stay empty, since this entry, unlike P11_TOKEN_SetPIN,
  // has no old PIN to give.
  return Frame({"P11_TOKEN_InitPIN Error=%08X\n"},
               [&] { return TokraT_ReloadPin(static_cast<u32>(slot), nullptr, 0, pin, length); });
}

KRN_API u32 P11_TOKEN_SetPIN(CK_SLOT_ID slot, u32 pinType, const u8* oldPin, u32 oldLength, const u8* newPin,
                             u32 newLength) {
  return Frame({"P11_TOKEN_SetPIN Error=%08X\n"}, [&] {
    return TokraT_ChangePin(static_cast<u32>(slot), pinType, oldPin, oldLength, newPin, newLength);
  });
}

KRN_API u32 P11_TOKEN_Login(CK_SLOT_ID slot, u32 pinType, const u8* pin, u32 length) {
  return Frame({"P11_TOKEN_Login Error=%08X\n"},
               [&] { return TokraT_Login(static_cast<u32>(slot), pinType, pin, length); });
}

KRN_API u32 P11_TOKEN_Login_HMRV(CK_SLOT_ID slot, u32 pinType, const u8* pin, u32 length, const char* label) {
  // This entry has no place in the function table, so callers reach it by name.
  return Frame({"P11_TOKEN_Login Error=%08X\n"},
               [&] { return TokraT_Login_HMRV(static_cast<u32>(slot), pinType, pin, length, label); });
}

KRN_API u32 P11_TOKEN_LogOut(CK_SLOT_ID slot) {
  return Frame({"P11_TOKEN_LogOut Error=%08X\n"}, [&] {
    // The cache is emptied first, so this has happened even when the token then refuses the
    // logout.
    P11_TOKEN_CleanCache(slot, 1);
    return TokraT_Logout(static_cast<u32>(slot), 0);
  });
}
