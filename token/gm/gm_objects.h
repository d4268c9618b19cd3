// The object store of a GM application behind the token function list (slots 104 to 111).
#pragma once

#include "common/runtime/qe_types.h"

QE_API u32 GMObjectList(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count);
QE_API u32 GMObjectFilter(u32 slot, u32 app, u32 objectClass, u32 *ids, u32 *count);
QE_API u32 GMObjectRead(u32 slot, u32 app, u32 id, u8 *out, u32 *len);
QE_API u32 GMObjectWrite(u32 slot, u32 app, u32 id, const u8 *data, u32 len);
// *id 0 creates a data object of the class (0 or 4 public, 0x8000 or 0x8004 private); a given *id creates
// that container attribute file.
QE_API u32 GMObjectCreate(u32 slot, u32 app, u32 objectClass, u32 size, u32 *id);
QE_API u32 GMObjectDelete(u32 slot, u32 app, u32 id);
QE_API u32 GMObjectGetKeyPairId(u32 slot, u32 app, u32 cnt, u32 subType, u32 *kind2Id, u32 *kind3Id, u32 *kind1Id);
QE_API u32 GMObjectGetCntIndex(u32 slot, u32 app, u32 id, u32 *cnt, u32 *subType);
