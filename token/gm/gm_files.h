// Files of a GM application behind the token function list (slots 81 to 92), and what the object store
// shares with them: the reserved "QEOBJ" names and the listing of an application's file names.
#pragma once

#include "common/runtime/qe_types.h"

QE_API u32 GMFileDelete(u32 slot, u32 app, u32 handle);
QE_API u32 GMFileFindEx(u32 slot, u32 app, const char *name, u32 *handle);
// attributes: name (at most 32 characters) in a 36-byte field, then u32 size, read rights, write rights.
QE_API u32 GMFileGetAttrEx(u32 slot, u32 app, u32 handle, u8 attributes[176]);
QE_API u32 GMFileRead(u32 slot, u32 app, u32 handle, u8 *out, u32 offset, u32 len);
QE_API u32 GMFileWrite(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 len);
QE_API u32 GMFileCreateViaNameEx(u32 slot, u32 app, const char *name, u32 size, u32 readRights, u32 writeRights,
                                 u32 *handle);
// NUL-terminated names ended by an empty one; the object store's names are left out.
QE_API u32 GMFileEnumName(u32 slot, u32 app, char *names, u32 *len);
QE_API u32 GMFileGetName(u32 slot, u32 app, u32 handle, char *name, u32 *len);

namespace qe::gm {

struct AppTarget;

constexpr u32 kFileNameListRoom = 16897;

bool IsObjectName(const char *name);
// Mode 0: the names that do not begin with "QEOBJ", mode 1 only those; by the size-query convention for a
// list of texts (*len counts the closing empty string); a card without files gives *len = 0.
u32 AppEnumFileName(const AppTarget &t, u32 mode, char *out, u32 *len);
// Reads a file in pieces of the card's largest command; fewer bytes than asked give 0xE0603102.
u32 ReadInPieces(const AppTarget &t, const char *name, u32 offset, u8 *out, u32 len);
// Writes a file in pieces of the card's largest command less the command's own fields.
u32 WriteInPieces(const AppTarget &t, const char *name, u32 offset, const u8 *data, u32 len);

}  // namespace qe::gm
