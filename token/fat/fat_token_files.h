// The Fat family's user files, data and key objects, session keys and card hashing, as the token function
// list offers them. Files and objects are files of the allocation table; a file handle is the file id with
// bit 31 set for files of the second region.
#pragma once

#include "common/runtime/qe_types.h"
#include "token/common/token_records.h"

struct BlkAsymKeyTag;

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
