// Handle interface over the XML library: load documents from files or memory, walk elements, read names,
// texts and attributes, build and write documents. Handles are the library's node pointers; a document
// handle is owned by this wrapper until QeXmlFree, and every node and text taken from a document lives as
// long as the document.
#pragma once

#include "common/runtime/qe_types.h"

enum : u32 {
  QE_ERR_XML_PARSE = 0xE0609000,
  QE_ERR_XML_NO_ATTRIBUTE = 0xE0607003,
};

// Declaration encodings.
enum EnCharSet : u32 { QE_CHARSET_UTF8 = 0, QE_CHARSET_GBK = 1, QE_CHARSET_GB18030 = 2, QE_CHARSET_GB2312 = 3 };

struct QeXmlAttributePair {
  const char *name;
  const char *value;
};

// The white-space condensing of the XML library is process-wide: set it before parsing.
QE_API u32 QeXmlSetCondenseWhiteSpace(u32 flag);
QE_API u32 QeXmlGetCondenseWhiteSpace(u32 *flag);
QE_API u32 QeXmlLoadFromFile(const char *path, void **doc);
QE_API u32 QeXmlLoadFromMemory(const char *text, u32 len, void **doc);
// *code = the EnCharSet of the declaration's encoding, 0xFFFFFFFF for another name.
QE_API u32 QeXmlGetEncoding(void *node, u32 *code);
QE_API u32 QeXmlFree(void *doc);
QE_API u32 QeXmlGetChildren(void *node, void **handles, u32 *count);
QE_API u32 QeXmlGetSingleChild(void *node, const char *name, void **child);
QE_API u32 QeXmlGetClassName(void *elem, const char **name);
QE_API u32 QeXmlGetText(void *elem, const char **text);
QE_API u32 QeXmlGetAttributes(void *elem, QeXmlAttributePair *pairs, u32 *count);
QE_API u32 QeXmlGetAttribute(void *elem, const char *name, const char **value);
QE_API u32 QeXmlCreate(u32 charset, void **doc);
QE_API u32 QeXmlAddChild(void *parent, const char *name, const char *text, void **child);
QE_API u32 QeXmlSetText(void *elem, const char *text);
QE_API u32 QeXmlSetAttribute(void *elem, const char *name, const char *value);
QE_API u32 QeXmlWriteToFile(void *node, const char *path);
QE_API u32 QeXmlWriteToMemory(void *node, char *out, u32 *len);
