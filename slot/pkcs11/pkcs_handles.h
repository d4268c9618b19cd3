// Object classes and object handles of the back end. A handle is a u32 whose layout depends on the token
// family: on Fat tokens the kind or class sits in bits 24-31 above a 24-bit id; on GM tokens container
// items, data objects and secret keys are the token's own object handles. File objects are 0x90000000 plus
// a registry id on both, resolved through the file-object registry of the back end's state.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkCntInfoTag;

// Kinds of a container item.
enum : u32 { kItemCertificate = 1, kItemPublicKey = 2, kItemPrivateKey = 3 };
constexpr u32 kFileHandleTag = 0x90000000;

// Class conversions; 0xFFFFFFFF and nothing written for a class without a counterpart.
QE_API u32 P11ObjClass2SlotObjClass(u32 objectClass, u32 isPrivate, u32 *slotClass);
QE_API u32 SlotObjClass2P11ObjClass(u32 slotClass, u32 *objectClass, u32 *isPrivate);

QE_API u32 MakeObjectHandle(u32 app, u32 tokenType, u32 id, u32 unused, u32 objectClass);
QE_API u32 MakeCntObjectHandle(u32 tokenType, u32 keySpec, u32 cnt, u32 kind, u32 *handle);
// *handle: 0 to look the file up (or draw a new handle), or the handle to re-point at this file.
QE_API u32 MakeFileObjectHandle(u32 slot, u32 app, u32 unused, u32 fileId, u32 *handle);

// Every output may be null.
QE_API u32 ParseObjectClassFromHandle(u32 slot, u32 tokenType, u32 handle, u32 *objectClass);
QE_API u32 ParseNonContainerObjectHandle(u32 slot, u32 tokenType, u32 handle, u32 *id, u32 *objectClass, u32 *app);
QE_API u32 ParseCntObjectHandle(u32 slot, u32 handle, u32 *keySpec, u32 *cnt, u32 *objectClass, u32 *app);
QE_API u32 ParseFileObjectHandle(u32 slot, u32 tokenType, u32 handle, u32 *fileId, u32 *app);

// Container items: bit 0 present, bit 1 stored attributes, for key pair number 1 (exchange) or else signature.
QE_API u8 PkcsCheckCntObjExist(const BlkCntInfoTag *info, u32 keySpec, u32 kind);
QE_API u32 GetContainerObjectFileState(const BlkCntInfoTag *info, u32 keySpec, u32 kind, bool *present, bool *stored);
QE_API u32 GetContainerCertLen(const BlkCntInfoTag *info, u32 keySpec);

// Special certificate files of a container (GM tokens): name + "Cert0" and name + "CertA0".
// *room: the room of out (terminator included) in, the text's length out; too small: 0x150.
QE_API u32 pkGetSpecialCertFileName(const char *cntName, u32 unused, char *out, u32 *room);
QE_API u32 pkGetSpecialCertAttrFileName(const char *cntName, u32 unused, char *out, u32 *room);
