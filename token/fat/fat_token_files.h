// The Fat family's user files, data and key objects, session keys and card hashing, as the token function
// list offers them. Files and objects are files of the allocation table; a file handle is the file id with
// bit 31 set for files of the second region.
#pragma once

#include "common/runtime/qe_types.h"
#include "token/common/token_records.h"

struct BlkAsymKeyTag;
struct BlkFatInfoTag;
struct BlkSKeyImportInfoTag;

// File attributes (FileCreate, FileGetAttr): kind 1 or 2, size, file id.
struct BlkFatFileAttrTag {
  u32 type;
  u32 size;
  u32 fileId;
};
constexpr u32 kFatFileAttrExSize = 176;

// User files.
QE_API u32 FatFileCreate(u32 slot, const void *attributes, u32 *handle);
QE_API u32 FatFileDelete(u32 slot, u32 app, u32 handle);
QE_API u32 FatFileFind(u32 slot, u32 fileId, u32 *handle);
QE_API u32 FatFileFindEx(u32 slot, u32 app, const char *name, u32 *handle);
QE_API u32 FatFileGetAttr(u32 slot, u32 handle, void *attributes);
QE_API u32 FatFileGetAttrEx(u32 slot, u32 app, u32 handle, u8 attributes[176]);
QE_API u32 FatFileRead(u32 slot, u32 app, u32 handle, u8 *out, u32 offset, u32 len);
QE_API u32 FatFileWrite(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 len);
QE_API u32 FatFileCreateViaName(u32 slot, const char *name, u32 size, u32 type, u32 *handle);
QE_API u32 FatFileCreateViaNameEx(u32 slot, u32 app, const char *name, u32 size, u32 readRights, u32 writeRights,
                                  u32 *handle);
QE_API u32 FatFileEnum(u32 slot, u32 type, u32 *handles, u32 *count);
QE_API u32 FatFileEnumName(u32 slot, u32 app, char *names, u32 *len);
QE_API u32 FatFileGetName(u32 slot, u32 app, u32 handle, char *name, u32 *len);

// Data and key objects: object ids are file ids.
QE_API u32 FatObjectList(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count);
QE_API u32 FatObjectFilter(u32 slot, u32 app, u32 objectClass, u32 *ids, u32 *count);
QE_API u32 FatObjectRead(u32 slot, u32 app, u32 id, u8 *out, u32 *len);
QE_API u32 FatObjectWrite(u32 slot, u32 app, u32 id, const u8 *data, u32 len);
QE_API u32 FatObjectCreate(u32 slot, u32 app, u32 objectClass, u32 size, u32 *id);
QE_API u32 FatObjectDelete(u32 slot, u32 app, u32 id);
QE_API u32 FatObjectGetKeyPairId(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId,
                                 u32 *certId);
QE_API u32 FatObjectGetCntIndex(u32 slot, u32 app, u32 id, u32 *cnt, u32 *keySpec);

// Operation parameters of a session-key cipher (SKeyOperationInit).
struct BlkFatSKeyParamTag {
  u32 alg;        // must equal the key's algorithm
  u32 direction;  // 1 encrypt, 0 decrypt
  u32 mode;       // 0 ECB, 1 CBC, 4 MAC
  u32 padding;    // 1 PKCS#5, 0 none
  u32 ivLen;
  u8 iv[64];
};

// Session keys: ids 1..16 of the slot's table.
QE_API u32 FatSKeyCreate(u32 slot, u32 app, u32 cnt, u32 algorithm, u32 mode, const BlkAsymKeyTag *wrappingKey, u8 *out,
                         u32 *outLen, u32 *keyId);
QE_API u32 FatSKeyExport(u32 slot, u32 app, u32 cnt, u32 keyId, u32 algorithm, const BlkAsymKeyTag *wrappingKey,
                         u8 *out, u32 *outLen);
QE_API u32 FatSKeyImport(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, const u8 *data, u32 len,
                         u32 *keyId);
QE_API u32 FatSKeyDestroy(u32 slot, u32 app, u32 cnt, u32 keyId);
QE_API u32 FatSKeyOperationInit(u32 slot, u32 app, u32 cnt, u32 keyId, const void *params);
QE_API u32 FatSKeyOperationUpdate(u32 slot, u32 app, u32 cnt, u32 keyId, const u8 *in, u32 inLen, u8 *out,
                                  u32 *outLen);
QE_API u32 FatSKeyOperationFinal(u32 slot, u32 app, u32 cnt, u32 keyId, u8 *out, u32 *outLen);
QE_API u32 FatTokenSKeyFind(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, u32 *keyId);
// The card's symmetric code of an algorithm id (0xE0603004 for others).
QE_API u32 SymmAlgId2CosAlgId(u32 alg, u8 *code);

// Hashing on the card. The hash id (0 to 15) becomes the card's hash code.
QE_API u32 HashAlgIdConvert(u32 hashId, u8 *code);
QE_API u32 FatTokenHashInit(u32 slot, u32 hashId, const u8 *data, u32 len);
QE_API u32 FatTokenHashUpdate(u32 slot, u32 hashId, const u8 *data, u32 len, void *out, void *outLen);
QE_API u32 FatTokenHashFinal(u32 slot, u32 hashId, const u8 *data, u32 len, u8 *out, u32 *outLen);

namespace qe::fat {
// The first free session-key record of ids 2..16 (0xE0603108 when all are taken), for keys created,
// imported or agreed on the card.
u32 FreeSessionKey(BlkFatInfoTag *ctx, u32 *keyId);
}  // namespace qe::fat
