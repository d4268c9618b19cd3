// The 142 operations of the slot library in the order of the slot function table, with their prototypes.
// One list serves the table, the name lookup, the exported prototypes and the XSlot forwarders, so order,
// names and argument lists cannot drift apart.
//
// Every operation returns a u32 result (0 success). The first argument is a slot id (1..32) or a handle
// whose low byte is the slot id; application, container, hash, object and session-key handles are u32.
#pragma once

#include "common/runtime/qe_types.h"

// Records the operations exchange with their callers; each is defined by the layer that fills it.
struct BlkSlotInfoTag;
// A forward declaration is enough because the prototypes pass this record only by pointer; code
// that reads a field or takes its sizeof must include the header that defines it. Its one user
// here is SlotGetTokenInfo, row 7, which is marked S. The XSlot side of such a row is written by
// hand, so a change to the row's parameters has to be carried over there as well.
struct BlkTokenInfoTag;
// Two rows take this record with different constness: SlotInitToken (5) through a plain pointer,
// SlotInitTokenRemote (92) through a const one. The qualifier is part of the function type, and
// the function table takes its member types from these prototypes by decltype, so adding or
// dropping const changes what callers compile against although no offset moves. The plain pointer
// also leaves row 5 free to write into the caller's record.
struct BlkTokenInitTag;
// Used by SlotGetCosFeatures (65) alone. The prototype carries no length beside the pointer,
// unlike rows such as SlotGetChipSn (59), which pass a buffer with a u32 length. Nothing in the
// argument list tells the operation how large the caller's record is, so both sides have to be
// built with the same layout.
struct BlkCosFeaturesTag;
// SlotCntGetInfo (26) takes it together with a container handle. SlotObjectGetCntHandle shows how
// such a handle is put together: the application handle in the low 16 bits and the container index
// above them. Application 0x0104 with index 2 gives 0x00020104, whose low byte 4 is still the slot
// id, so one u32 names slot, application and container at once.
struct BlkCntInfoTag;
// The seven rows that take this key record, 27, 29, 30, 34, 60, 61 and 97, are all marked N and so
// have no XSlot forwarder. Four of them have a twin with the same parameters but BlkAsymKeyTag as
// the key: 27 and 125, 34 and 127, 60 and 124, 97 and 128. Pointers to the two records do not
// convert into each other, so a key has to go to the row of its own type.
struct BlkSmallAsymKeyTag;
// The rows that take this key record are all marked F. Const tells the direction: wrapKey in
// SlotSKeyCreate (114) and the peer keys in SlotSm2KeyAgreeGenKey (121) only go in, while
// tempPubKey in rows 119 and 120 and key in rows 124 and 125 need a writable record. Row 120 has
// two const keys followed directly by a writable one of the same type, so swapped arguments still
// compile when the caller's records are not const.
struct BlkAsymKeyTag;
// Rows 61, 97 and 128 take it, each through a pointer without const. Row 61 has no keySpec; row 97
// has the same arguments with keySpec put second, ahead of mode. Both are u32, so the compiler
// cannot notice a swapped pair. Row 128 keeps the order of row 97 and differs only in the type of
// the key.
struct BlkCntEnvelopeTag;
// Defined in slot_files.h as three u32 fields, twelve bytes. SlotFileCreate (45) takes it without
// const, yet its body only reads kind and passes the record on as const void. SlotFileGetAttr (48)
// passes it on as writable void. Through an untyped pointer the compiler cannot compare the field
// order with what the card family expects, so a change of layout has to be made on both sides by
// hand.
struct BlkFileAttrTag;
// Defined in slot_files.h and held to 176 bytes by a static_assert: 36 of name, 12 for three u32
// fields and 128 reserved. SlotFileGetAttrEx (111) hands it on as bare bytes, so that assert is
// what notices a changed size; two fields swapped within the same total would still compile. A new
// field has to be cut out of reserved.
struct BlkFileAttrExTag;
// SlotUnblockPinRemote (90) takes it writable, SlotInitTokenRemote (92) as const.
// SlotGetRemoteAuthParam (91) and SlotGetRemoteAuthParamEx (138) do not use this type and work
// with a byte buffer and its length instead. Row 138 adds extra to row 91 between out and outLen,
// whereas rows 93 and 94 have extra as their last argument, so the position has to be looked up
// for each row.
struct BlkRemoteAuthParamTag;
// SlotSKeyImport (116) and SlotSKeyFind (118) take it as const input and give the key back through
// a u64 pointer. The SlotSKey rows use u64 for the key throughout, while application, container
// and hash handles are u32. A session key stored in a u32 would lose its upper half, and the
// address of a u32 variable does not compile as the key argument.
struct BlkSKeyImportInfoTag;
// Only SlotSKeyOperationInit (66) takes it, next to the u64 key. SlotSKeyOperationUpdate (67) and
// SlotSKeyOperationFinal (68) repeat the key but not this record, so a setting given in it can
// reach them only through state kept for that key, and neither of the two has an argument to
// change it.
struct BlkSKeyOpParamTag;
// Only SlotUiVerifyPin (52) takes it, as const input. The row also shows how the third and fourth
// columns pair up: the fourth repeats the parameter names without their types, here (app, pinType,
// param), in the form of a call's argument list. A renamed, added or reordered parameter has to be
// changed in both columns; the prototypes below read only the third and would not notice a
// difference.
struct BlkUiVerifyPinParamTag;
// SlotFpEnumAlias (134) takes it writable and without a count, whereas SlotFpEnum (133) takes a
// byte array with a count beside it. Both are marked F. The three fingerprint rows that take a
// single u32 index, 131, 132 and 135, are marked S, so a change to their parameters also concerns
// forwarders written by hand.
struct BlkFpEnumInfoTag;

// Event routine registered with SlotRegDevEventCallback: (slot id, one event bit); its result is ignored.
typedef u32 (*PFN_SlotEventRoutine)(u32 slot, u32 event);

// X(index, name, (parameters), (arguments), xslot): xslot F = a plain XSlot forwarder, S = an XSlot
// forwarder written by hand (it narrows or presets an argument), N = no forwarder.
#define TALV_SLOT_FUNCTIONS(X)                                                                                    \
  X(0, SlotLibInit, (), (), N)                                                                                        \
  X(1, SlotLibFinal, (), (), N)                                                                                       \
  X(2, SlotList, (u32 mode, u32 *ids, u32 *count), (mode, ids, count), F)                                             \
  X(3, SlotLock, (u32 slot), (slot), F)                                                                               \
  X(4, SlotUnlock, (u32 slot), (slot), F)                                                                             \
  X(5, SlotInitToken, (u32 slot, BlkTokenInitTag *init), (slot, init), F)                                             \
  X(6, SlotGetInfo, (u32 slot, BlkSlotInfoTag *info), (slot, info), F)                                                \
  X(7, SlotGetTokenInfo, (u32 slot, BlkTokenInfoTag *info), (slot, info), S)                                          \
  X(8, SlotGenRand, (u32 slot, u8 *buf, u32 len), (slot, buf, len), F)                                                \
  X(9, SlotGetProtectKeyInfo, (u32 slot, u8 *info), (slot, info), F)                                                  \
  X(10, SlotUpdateProtectKey, (u32 slot, u8 *data), (slot, data), F)                                                  \
  X(11, SlotChangeLabel, (u32 slot, const char *label), (slot, label), F)                                             \
  X(12, SlotGetCharSetList, (u32 slot, u32 *list, u32 *count), (slot, list, count), F)                                \
  X(13, SlotGetCharSet, (u32 slot, u32 *charSet), (slot, charSet), F)                                                 \
  X(14, SlotSetCharSet, (u32 slot, u32 charSet), (slot, charSet), F)                                                  \
  X(15, SlotGetLangIdList, (u32 slot, u32 *list, u32 *count), (slot, list, count), F)                                 \
  X(16, SlotGetLangId, (u32 slot, u32 *langId), (slot, langId), F)                                                    \
  X(17, SlotSetLangId, (u32 slot, u32 langId), (slot, langId), F)                                                     \
  X(18, SlotRegDevEventCallback, (u32 index, u32 enable, PFN_SlotEventRoutine routine), (index, enable, routine), F)  \
  X(19, SlotCntFind, (u32 app, const char *name, u32 *cnt), (app, name, cnt), F)                                      \
  X(20, SlotCntCreate, (u32 app, const char *name, u32 *cnt), (app, name, cnt), F)                                    \
  X(21, SlotCntDelete, (u32 cnt, u32 flags), (cnt, flags), F)                                                         \
  X(22, SlotCntList, (u32 app, u32 *cnts, u32 *count), (app, cnts, count), F)                                         \
  X(23, SlotCntGenKey, (u32 cnt, u32 keySpec, u32 alg, u32 bits, u32 flags), (cnt, keySpec, alg, bits, flags), F)     \
  X(24, SlotCntWriteCert, (u32 cnt, u32 keySpec, const u8 *cert, u32 len), (cnt, keySpec, cert, len), F)              \
  X(25, SlotCntReadCert, (u32 cnt, u32 keySpec, u8 *cert, u32 *len), (cnt, keySpec, cert, len), F)                    \
  X(26, SlotCntGetInfo, (u32 cnt, BlkCntInfoTag *info), (cnt, info), F)                                               \
  X(27, SlotCntReadPubKey, (u32 cnt, u32 keySpec, BlkSmallAsymKeyTag *key), (cnt, keySpec, key), N)                   \
  X(28, SlotCntReadEncryptedPubKey, (u32 app, const u32 *list, const void *keyInfo, u8 *out, u32 *outLen),         \
    (app, list, keyInfo, out, outLen), F)                                                                             \
  X(29, SlotCntWritePubKey, (u32 cnt, u32 keySpec, const BlkSmallAsymKeyTag *key), (cnt, keySpec, key), N)            \
  X(30, SlotCntWritePriKey, (u32 cnt, u32 keySpec, const BlkSmallAsymKeyTag *key), (cnt, keySpec, key), N)            \
  X(31, SlotCntEnc, (u32 cnt, u32 keySpec, i32 padding, const u8 *in, u32 inLen, u8 *out, u32 *outLen),            \
    (cnt, keySpec, padding, in, inLen, out, outLen), F)                                                               \
  X(32, SlotCntDec, (u32 cnt, u32 keySpec, i32 padding, const u8 *in, u32 inLen, u8 *out, u32 *outLen),            \
    (cnt, keySpec, padding, in, inLen, out, outLen), F)                                                               \
  X(33, SlotCntSignHash, (u32 cnt, u32 keySpec, u32 hash, u8 *sig, u32 *sigLen), (cnt, keySpec, hash, sig, sigLen), F) \
  X(34, SlotVerifySignHash, (u32 slot, const BlkSmallAsymKeyTag *key, u32 hash, const u8 *sig, u32 sigLen),        \
    (slot, key, hash, sig, sigLen), N)                                                                                \
  X(35, SlotVerifyPin, (u32 handle, u32 pinType, const u8 *pin, u32 pinLen), (handle, pinType, pin, pinLen), F)       \
  X(36, SlotChangePin, (u32 handle, u32 pinType, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen),     \
    (handle, pinType, oldPin, oldLen, newPin, newLen), F)                                                             \
  X(37, SlotCachePinSet, (u32 app, const u8 *pin, u32 pinLen), (app, pin, pinLen), F)                                 \
  X(38, SlotCachePinVerify, (u32 app), (app), N)                                                                      \
  X(39, SlotHashInit, (u32 slot, u32 hashId, u32 *hash), (slot, hashId, hash), F)                                     \
  X(40, SlotHashData, (u32 hash, const u8 *data, u32 len, u32 final), (hash, data, len, final), F)                    \
  X(41, SlotHashGetValue, (u32 hash, u8 *out, u32 *len), (hash, out, len), F)                                         \
  X(42, SlotHashSetValue, (u32 hash, const u8 *value), (hash, value), F)                                              \
  X(43, SlotHashGetDataType, (u32 hash, u32 *type), (hash, type), F)                                                  \
  X(44, SlotHashRelease, (u32 hash), (hash), F)                                                                       \
  X(45, SlotFileCreate, (u32 slot, BlkFileAttrTag *attr, u32 *file), (slot, attr, file), F)                           \
  X(46, SlotFileDelete, (u32 app, u32 file), (app, file), F)                                                          \
  X(47, SlotFileFind, (u32 slot, u32 fileId, u32 *file), (slot, fileId, file), S)                                     \
  X(48, SlotFileGetAttr, (u32 slot, u32 file, BlkFileAttrTag *attr), (slot, file, attr), F)                           \
  X(49, SlotFileRead, (u32 app, u32 file, u8 *buf, u32 offset, u32 len), (app, file, buf, offset, len), F)            \
  X(50, SlotFileWrite, (u32 app, u32 file, const u8 *data, u32 offset, u32 len), (app, file, data, offset, len), F)   \
  X(51, SlotUiGetPin, (u32 app, u32 pinType, u32 confirm, u8 *pin, u32 *pinLen), (app, pinType, confirm, pin, pinLen), F) \
  X(52, SlotUiVerifyPin, (u32 app, u32 pinType, const BlkUiVerifyPinParamTag *param), (app, pinType, param), F)       \
  X(53, SlotUiChangePin, (u32 app, u32 pinType), (app, pinType), F)                                                   \
  X(54, SlotUiChangeLabel, (u32 slot), (slot), F)                                                                     \
  X(55, SlotUiPrompt, (u32 code, u32 value, const u8 *data, u32 dataLen), (code, value, data, dataLen), F)            \
  X(56, SlotUiSelToken, (u32 *slot), (slot), F)                                                                       \
  X(57, SlotUiSetLang, (u32 langId), (langId), F)                                                                     \
  X(58, SlotGetKspaId, (u32 slot, u8 *id, u32 *len), (slot, id, len), F)                                              \
  X(59, SlotGetChipSn, (u32 slot, u8 *sn, u32 *len), (slot, sn, len), F)                                              \
  X(60, SlotGenTempAsymKey, (u32 slot, u32 alg, u32 bits, BlkSmallAsymKeyTag *key), (slot, alg, bits, key), N)        \
  X(61, SlotCntEnvImportAsymKey, (u32 cnt, u32 mode, BlkCntEnvelopeTag *env, const BlkSmallAsymKeyTag *key),       \
    (cnt, mode, env, key), N)                                                                                         \
  X(62, SlotObjectRead, (u32 app, u32 objectId, u8 *buf, u32 *len), (app, objectId, buf, len), F)                     \
  X(63, SlotObjectWrite, (u32 app, u32 objectId, const u8 *data, u32 len), (app, objectId, data, len), F)             \
  X(64, SlotSetWarningMsg, (u32 slot, const char *text), (slot, text), F)                                             \
  X(65, SlotGetCosFeatures, (u32 slot, BlkCosFeaturesTag *features), (slot, features), F)                             \
  X(66, SlotSKeyOperationInit, (u64 key, const BlkSKeyOpParamTag *param), (key, param), F)                            \
  X(67, SlotSKeyOperationUpdate, (u64 key, const u8 *in, u32 inLen, u8 *out, u32 *outLen), (key, in, inLen, out, outLen), F) \
  X(68, SlotSKeyOperationFinal, (u64 key, u8 *out, u32 *outLen), (key, out, outLen), F)                               \
  X(69, SlotFileCreateViaName, (u32 slot, const char *name, u32 size, u32 kind, u32 *file), (slot, name, size, kind, file), F) \
  X(70, SlotFileEnum, (u32 slot, u32 kind, u32 *files, u32 *count), (slot, kind, files, count), F)                    \
  X(71, SlotFileGetName, (u32 app, u32 file, char *name, u32 *len), (app, file, name, len), F)                        \
  X(72, SlotObjectList, (u32 app, u32 objectClass, u32 *ids, u32 *count), (app, objectClass, ids, count), F)          \
  X(73, SlotObjectCreate, (u32 app, u32 objectClass, u32 size, u32 *objectId), (app, objectClass, size, objectId), F) \
  X(74, SlotObjectDelete, (u32 app, u32 objectId), (app, objectId), F)                                                \
  X(75, SlotObjectGetKeyPairId, (u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId, u32 *certId),                \
    (cnt, keySpec, publicId, privateId, certId), F)                                                                   \
  X(76, SlotUnblockPin, (u32 app, const u8 *soPin, u32 soPinLen, const u8 *newPin, u32 newPinLen),                \
    (app, soPin, soPinLen, newPin, newPinLen), F)                                                                     \
  X(77, SlotUiUnblockPin, (u32 app), (app), F)                                                                        \
  X(78, SlotLockTimeout, (u32 slot, u32 timeoutMs), (slot, timeoutMs), F)                                             \
  X(79, SlotGetMediaId, (u32 slot, u8 *id, u32 *len), (slot, id, len), F)                                            \
  X(80, SlotGetPinInfo, (u32 app, u32 pinType, u32 *maxRetries, u32 *retriesLeft, u32 *pinState),                 \
    (app, pinType, maxRetries, retriesLeft, pinState), F)                                                             \
  X(81, SlotCntGetDevSignature, (u32 cnt, u32 keySpec, void *request), (cnt, keySpec, request), F)                    \
  X(82, SlotSetFontType, (u32 slot, u32 fontType), (slot, fontType), F)                                               \
  X(83, SlotGetFontType, (u32 slot, u32 *fontType), (slot, fontType), F)                                              \
  X(84, SlotSetParam, (u32 slot, void *param), (slot, param), F)                                                      \
  X(85, SlotGetParam, (u32 slot, void *param), (slot, param), F)                                                      \
  X(86, SlotCntCheckKeypairMatch, (u32 cnt, u32 keySpec, u32 *match), (cnt, keySpec, match), F)                       \
  X(87, SlotUnblockPinEx, (u32 app, u32 convert, const u8 *soPin, u32 soPinLen, const u8 *newPin, u32 newPinLen),  \
    (app, convert, soPin, soPinLen, newPin, newPinLen), F)                                                            \
  X(88, SlotSendApduPlus, (u32 slot, const u8 *apdu, u32 apduLen, u8 *resp, u32 *respLen, u32 mode),               \
    (slot, apdu, apduLen, resp, respLen, mode), F)                                                                    \
  X(89, SlotSelectFile, (u32 slot, u32 fileId), (slot, fileId), S)                                                    \
  X(90, SlotUnblockPinRemote, (u32 app, BlkRemoteAuthParamTag *param, u32 convert, const u8 *newPin, u32 newPinLen), \
    (app, param, convert, newPin, newPinLen), F)                                                                      \
  X(91, SlotGetRemoteAuthParam, (u32 handle, u32 pinType, u8 *out, u32 *outLen), (handle, pinType, out, outLen), F)   \
  X(92, SlotInitTokenRemote,                                                                                       \
    (u32 slot, const BlkRemoteAuthParamTag *auth, const BlkTokenInitTag *init, u8 *out, u32 *outLen),              \
    (slot, auth, init, out, outLen), F)                                                                               \
  X(93, SlotGetParamEx, (u32 slot, u32 id, u8 *out, u32 *outLen, u32 extra), (slot, id, out, outLen, extra), F)       \
  X(94, SlotSetParamEx, (u32 handle, u32 id, const u8 *data, u32 len, u32 extra), (handle, id, data, len, extra), F)  \
  X(95, SlotUiGetRemoteUnblockPin, (u32 app, u8 *pin, u32 *pinLen, u8 *data, u32 *dataLen),                       \
    (app, pin, pinLen, data, dataLen), F)                                                                             \
  X(96, SlotSet2GSignTimeOut, (u32 slot, u32 timeout), (slot, timeout), F)                                            \
  X(97, SlotCntEnvImportAsymKeyWithKeySpec,                                                                        \
    (u32 cnt, u32 keySpec, u32 mode, BlkCntEnvelopeTag *env, const BlkSmallAsymKeyTag *key),                       \
    (cnt, keySpec, mode, env, key), N)                                                                                \
  X(98, SlotSendApdu, (u32 slot, const u8 *apdu, u32 apduLen, u8 *resp, u32 *respLen), (slot, apdu, apduLen, resp, respLen), F) \
  X(99, SlotReset, (u32 slot, u8 *atr, u32 *atrLen), (slot, atr, atrLen), F)                                          \
  X(100, SlotAppCreate,                                                                                            \
    (u32 slot, const char *name, const u8 *soPin, u32 soPinLen, u32 soRetry, const u8 *userPin, u32 userPinLen,    \
     u32 userRetry, u32 createRights, u32 *app),                                                                   \
    (slot, name, soPin, soPinLen, soRetry, userPin, userPinLen, userRetry, createRights, app), F)                     \
  X(101, SlotAppEnum, (u32 slot, char *names, u32 *len), (slot, names, len), F)                                       \
  X(102, SlotAppDelete, (u32 slot, const char *name), (slot, name), F)                                                \
  X(103, SlotAppOpen, (u32 slot, const char *name, u32 *app), (slot, name, app), F)                                   \
  X(104, SlotAppClose, (u32 app), (app), F)                                                                           \
  X(105, SlotClearSecureState, (u32 app), (app), F)                                                                   \
  X(106, SlotAppGetInfo, (u32 app, void *info), (app, info), F)                                                       \
  X(107, SlotCntListName, (u32 app, char *names, u32 *len), (app, names, len), F)                                     \
  X(108, SlotCachePinClr, (u32 app), (app), F)                                                                        \
  X(109, SlotCachePinSetEx, (u32 app, u32 pinType, const u8 *pin, u32 pinLen), (app, pinType, pin, pinLen), F)        \
  X(110, SlotFileCreateViaNameEx,                                                                                  \
    (u32 app, const char *name, u32 size, u32 readRights, u32 writeRights, u32 *file),                             \
    (app, name, size, readRights, writeRights, file), F)                                                              \
  X(111, SlotFileGetAttrEx, (u32 app, u32 file, BlkFileAttrExTag *attr), (app, file, attr), F)                        \
  X(112, SlotFileFindEx, (u32 app, const char *name, u32 *file), (app, name, file), F)                                \
  X(113, SlotFileEnumName, (u32 app, char *names, u32 *len), (app, names, len), F)                                    \
  X(114, SlotSKeyCreate,                                                                                           \
    (u32 cnt, u32 alg, u32 mode, const BlkAsymKeyTag *wrapKey, u8 *out, u32 *outLen, u64 *key),                    \
    (cnt, alg, mode, wrapKey, out, outLen, key), F)                                                                   \
  X(115, SlotSKeyExport, (u64 key, u32 alg, const BlkAsymKeyTag *wrapKey, u8 *out, u32 *outLen),                   \
    (key, alg, wrapKey, out, outLen), F)                                                                              \
  X(116, SlotSKeyImport, (u32 handle, const BlkSKeyImportInfoTag *info, const u8 *data, u32 dataLen, u64 *key),    \
    (handle, info, data, dataLen, key), F)                                                                            \
  X(117, SlotSKeyDestroy, (u64 key), (key), F)                                                                        \
  X(118, SlotSKeyFind, (u32 handle, const BlkSKeyImportInfoTag *info, u64 *key), (handle, info, key), F)              \
  X(119, SlotSm2KeyAgreeGenData,                                                                                   \
    (u32 cnt, u32 keySpec, u32 alg, u32 mode, const u8 *id, u32 idLen, BlkAsymKeyTag *tempPubKey, u64 *agreement), \
    (cnt, keySpec, alg, mode, id, idLen, tempPubKey, agreement), F)                                                   \
  X(120, SlotSm2KeyAgreeGenDataAndKey,                                                                             \
    (u32 cnt, u32 keySpec, u32 alg, u32 mode, const u8 *sponsorId, u32 sponsorIdLen, const u8 *id, u32 idLen,      \
     const BlkAsymKeyTag *sponsorPubKey, const BlkAsymKeyTag *sponsorTempPubKey, BlkAsymKeyTag *tempPubKey,        \
     u64 *key),                                                                                                    \
    (cnt, keySpec, alg, mode, sponsorId, sponsorIdLen, id, idLen, sponsorPubKey, sponsorTempPubKey, tempPubKey,    \
     key), F)                                                                                                         \
  X(121, SlotSm2KeyAgreeGenKey,                                                                                    \
    (u64 agreement, const u8 *id, u32 idLen, const BlkAsymKeyTag *peerPubKey, const BlkAsymKeyTag *peerTempPubKey, \
     u64 *key),                                                                                                    \
    (agreement, id, idLen, peerPubKey, peerTempPubKey, key), F)                                                       \
  X(122, SlotObjectFilter, (u32 app, u32 objectClass, u32 *ids, u32 *count), (app, objectClass, ids, count), F)       \
  X(123, SlotObjectGetCntHandle, (u32 app, u32 objectId, u32 *cnt, u32 *keySpec), (app, objectId, cnt, keySpec), F)   \
  X(124, SlotGenTempAsymKey2, (u32 slot, u32 alg, u32 bits, BlkAsymKeyTag *key), (slot, alg, bits, key), F)           \
  X(125, SlotCntReadPubKey2, (u32 cnt, u32 keySpec, BlkAsymKeyTag *key), (cnt, keySpec, key), F)                      \
  X(126, SlotCntWriteAsymKey, (u32 cnt, u32 keySpec, u32 kind, const BlkAsymKeyTag *key), (cnt, keySpec, kind, key), F) \
  X(127, SlotVerifySignHash2, (u32 slot, const BlkAsymKeyTag *key, u32 hash, const u8 *sig, u32 sigLen),           \
    (slot, key, hash, sig, sigLen), F)                                                                                \
  X(128, SlotCntEnvImportAsymKey2,                                                                                 \
    (u32 cnt, u32 keySpec, u32 mode, BlkCntEnvelopeTag *env, const BlkAsymKeyTag *key),                            \
    (cnt, keySpec, mode, env, key), F)                                                                                \
  X(129, SlotObjectGetHandle, (u32 app, u32 objectClass, u32 objectId, u32 *object), (app, objectClass, objectId, object), F) \
  X(130, SlotObjectParseHandle, (u32 slot, u32 object, u32 *objectClass, u32 *objectId, u32 *app),                 \
    (slot, object, objectClass, objectId, app), F)                                                                    \
  X(131, SlotFpRegister, (u32 app, u32 kind, u32 index, u32 param, const char *alias), (app, kind, index, param, alias), S) \
  X(132, SlotFpUnregister, (u32 app, u32 kind, u32 index), (app, kind, index), S)                                     \
  X(133, SlotFpEnum, (u32 app, u32 kind, u8 *indices, u32 *count), (app, kind, indices, count), F)                    \
  X(134, SlotFpEnumAlias, (u32 app, u32 kind, BlkFpEnumInfoTag *info), (app, kind, info), F)                          \
  X(135, SlotFpGetAlias, (u32 app, u32 kind, u32 index, char *alias, u32 *len), (app, kind, index, alias, len), S)    \
  X(136, SlotChangeMediaId, (u32 slot, const u8 *id, u32 len), (slot, id, len), F)                                    \
  X(137, SlotCachePinVerifyEx, (u32 app, u32 allowFingerprint), (app, allowFingerprint), F)                           \
  X(138, SlotGetRemoteAuthParamEx, (u32 handle, u32 pinType, u8 *out, u32 extra, u32 *outLen),                     \
    (handle, pinType, out, extra, outLen), F)                                                                         \
  X(139, SlotGetIdViaHandle, (u32 handle, u32 kind, u32 what, u32 *id), (handle, kind, what, id), F)                  \
  X(140, SlotSKeyCreateHandle, (u32 cnt, u32 alg, u32 mode, u32 keyId, u64 *key), (cnt, alg, mode, keyId, key), F)    \
  X(141, SlotGetEvent, (u32 slot, u32 *events), (slot, events), F)

// A literal, not computed from the list, so it has to be changed along with the rows, whose
// indexes run from 0 to 141. With 8-byte pointers the table is 8 header bytes, 142 entries and 3
// reserved ones: 8 + 1136 + 24 = 1168, the value of kSlotFunListSize. A row added as index 142
// would land at 8 + 142 * 8 = 1144, where reserved begins, so one reserved entry has to go for the
// size to stay the same. A row inserted in the middle would shift each later entry for callers
// built with the former order.
constexpr u32 kSlotFunctionCount = 142;

// Turns one row into one prototype. The list passes five arguments, so five must be named although
// only name and params are used. A parameter list keeps its own parentheses, which stops its
// commas from splitting the row and lets it follow the name directly: row 44 becomes QE_API u32
// SlotHashRelease(u32 hash); and row 0, with (), a function without parameters. The semicolon sits
// in the macro because nothing separates the rows. The result type is fixed as u32, so a function
// such as SlotGetFunction, which returns a pointer, cannot be a row.
#define TALV_SLOT_DECLARE(index, name, params, args, xslot) QE_API u32 name params;
// Has to follow the record declarations and PFN_SlotEventRoutine, since the prototypes name them,
// and to come before any use of &::name, which gives the table in slot_function_list.h its member
// types and slot_function_list.cpp its addresses. A row without a matching definition compiles
// here but fails at link time, because the tables take the address of each entry.
// slotFileOpenViaName, SlotGetFunctionList and SlotGetFunction are not rows: their own headers
// declare them, and the lookup by name does not find them.
TALV_SLOT_FUNCTIONS(TALV_SLOT_DECLARE)
#undef TALV_SLOT_DECLARE
