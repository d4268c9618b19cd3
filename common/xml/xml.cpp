/*
 * Puts a C-style interface over TinyXML trees. Handles are untyped pointers to tree nodes; the
 * calls turn them back into nodes, check the kind where it matters and answer with a result code.
 * A document that was loaded or created belongs to the caller until QeXmlFree, while the elements
 * and strings handed out belong to the tree and end with it. Lists and printed text follow a size
 * query: a null buffer asks for the count, and a second call fetches the data.
 */
#include "common/xml/xml.h"

#include <strings.h>
#include <tinyxml.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"

namespace {

// The index is the charset code that QeXmlCreate takes and QeXmlGetEncoding reports, so reordering
// the list changes the meaning of codes callers hold.
const char *const kEncodings[] = {"utf-8", "gbk", "GB18030", "gb2312"};

// Handles are stored from document, element and node pointers alike. Reading them all as TiXmlNode
// relies on TinyXML's single inheritance, where the base part has the same address.
TiXmlNode *Node(void *handle) { return static_cast<TiXmlNode *>(handle); }

// Gives null both for a null handle and for a node of another kind, so callers refuse both with
// one check.
TiXmlElement *Element(void *handle) { return handle == nullptr ? nullptr : Node(handle)->ToElement(); }

TiXmlDocument *Document(void *handle) { return handle == nullptr ? nullptr : Node(handle)->ToDocument(); }

// Size-query rule of this interface: a short count is refused and left as it was.
u32 CheckRoom(u32 needed, bool querying, u32 *count) {
  if (querying) {
    *count = needed;
    return QE_OK;
  }
  // Success leaves *count alone; the caller sets it after filling the buffer.
  return *count < needed ? QE_ERR_BUFFER_TOO_SMALL : QE_OK;
}

// Catches the library's allocation failures at the boundary.
template <typename Work>
u32 Guarded(Work work) {
  // Callers may be outside C++, so an exception must not leave the exported function. Objects held
  // by unique_ptr inside the work are freed on the way out.
  try {
    return work();
  } catch (const std::bad_alloc &) {
    return QE_ERR_NO_MEMORY;
  }
}

// Ownership passes to the caller only on success. On a parse error doc is destroyed here and *out
// keeps the null that the load function stored.
u32 Parsed(std::unique_ptr<TiXmlDocument> doc, bool ok, void **out) {
  if (!ok || doc->Error()) return QE_ERR_XML_PARSE;
  *out = doc.release();
  return QE_OK;
}

}  // namespace

QE_API u32 QeXmlSetCondenseWhiteSpace(u32 flag) {
  // TinyXML keeps this setting in a static member, so it affects later parsing of every document
  // in the process. Values other than 1 switch it off.
  TiXmlBase::SetCondenseWhiteSpace(flag == 1);
  return QE_OK;
}

QE_API u32 QeXmlGetCondenseWhiteSpace(u32 *flag) {
  if (flag == nullptr) return QE_ERR_INVALID_PARAM;
  *flag = TiXmlBase::IsWhiteSpaceCondensed() ? 1 : 0;
  return QE_OK;
}

QE_API u32 QeXmlLoadFromFile(const char *path, void **doc) {
  if (path == nullptr || doc == nullptr) return QE_ERR_INVALID_PARAM;
  *doc = nullptr;
  return Guarded([&]() -> u32 {
    auto loaded = std::make_unique<TiXmlDocument>();
    bool ok = loaded->LoadFile(path);
    return Parsed(std::move(loaded), ok, doc);
  });
}

QE_API u32 QeXmlLoadFromMemory(const char *text, u32 len, void **doc) {
  if (text == nullptr || doc == nullptr) return QE_ERR_INVALID_PARAM;
  *doc = nullptr;
  return Guarded([&]() -> u32 {
    // Text that is not terminated within len bytes is parsed from a terminated copy.
    std::string copy;
    const char *source = text;
    // Parse takes no length and reads up to a NUL. If one lies within len, the text is parsed in
    // place and whatever follows the NUL is ignored.
    if (std::memchr(text, '\0', len) == nullptr) {
      copy.assign(text, len);
      source = copy.c_str();
    }
    auto parsed = std::make_unique<TiXmlDocument>();
    parsed->Parse(source);
    // The result of Parse is not looked at; the document's error state alone decides.
    return Parsed(std::move(parsed), true, doc);
  });
}

QE_API u32 QeXmlGetEncoding(void *node, u32 *code) {
  if (node == nullptr || code == nullptr) return QE_ERR_INVALID_PARAM;
  // Any node of a document will do, since GetDocument climbs the parents; a node outside a
  // document gives null.
  TiXmlDocument *doc = Node(node)->GetDocument();
  if (doc == nullptr) return QE_ERR_INVALID_PARAM;
  // The declaration counts only as the very first child; a comment before it leads to
  // QE_ERR_INVALID_DATA.
  TiXmlNode *first = doc->FirstChild();
  TiXmlDeclaration *declaration = first == nullptr ? nullptr : first->ToDeclaration();
  if (declaration == nullptr) return QE_ERR_INVALID_DATA;
  *code = 0xFFFFFFFF;
  // Case is ignored, so "UTF-8" gives 0. An encoding outside the list still returns QE_OK, with
  // the code left at 0xFFFFFFFF.
  for (u32 i = 0; i < sizeof kEncodings / sizeof kEncodings[0]; ++i) {
    if (strcasecmp(declaration->Encoding(), kEncodings[i]) == 0) *code = i;
  }
  return QE_OK;
}

// Accepts only the document itself, not an element in it. Deleting it frees the whole tree, so
// every element handle and string obtained from it becomes invalid.
QE_API u32 QeXmlFree(void *doc) {
  TiXmlDocument *document = Document(doc);
  if (document == nullptr) return QE_ERR_INVALID_PARAM;
  delete document;
  return QE_OK;
}

QE_API u32 QeXmlGetChildren(void *node, void **handles, u32 *count) {
  if (node == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  std::vector<TiXmlElement *> children;
  // Collects direct child elements only; text, comments and deeper levels are passed over.
  for (TiXmlElement *e = Node(node)->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    children.push_back(e);
  }
  const u32 needed = static_cast<u32>(children.size());
  if (u32 rc = CheckRoom(needed, handles == nullptr, count); rc != QE_OK || handles == nullptr) return rc;
  for (u32 i = 0; i < needed; ++i) handles[i] = children[i];
  *count = needed;
  return QE_OK;
}

// Finding nothing is not an error: *child is then null and the result QE_OK. TinyXML compares the
// value of any kind of node, so a text or comment equal to name matches too.
QE_API u32 QeXmlGetSingleChild(void *node, const char *name, void **child) {
  if (node == nullptr || name == nullptr || child == nullptr) return QE_ERR_INVALID_PARAM;
  *child = Node(node)->FirstChild(name);
  return QE_OK;
}

QE_API u32 QeXmlGetClassName(void *elem, const char **name) {
  TiXmlElement *element = Element(elem);
  if (element == nullptr || name == nullptr) return QE_ERR_INVALID_PARAM;
  *name = element->Value();
  return QE_OK;
}

QE_API u32 QeXmlGetText(void *elem, const char **text) {
  TiXmlElement *element = Element(elem);
  if (element == nullptr || text == nullptr) return QE_ERR_INVALID_PARAM;
  // Looks at the first child only: "<a>x<b/></a>" gives "x", but "<a><b/>x</a>" gives null, with
  // QE_OK in both cases.
  TiXmlNode *first = element->FirstChild();
  *text = first != nullptr && first->ToText() != nullptr ? first->Value() : nullptr;
  return QE_OK;
}

QE_API u32 QeXmlGetAttributes(void *elem, QeXmlAttributePair *pairs, u32 *count) {
  TiXmlElement *element = Element(elem);
  if (element == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  u32 needed = 0;
  for (TiXmlAttribute *a = element->FirstAttribute(); a != nullptr; a = a->Next()) ++needed;
  if (u32 rc = CheckRoom(needed, pairs == nullptr, count); rc != QE_OK || pairs == nullptr) return rc;
  u32 i = 0;
  // The pairs point to the attributes' own strings, not to copies, so they must not be used after
  // the attribute changes or the document is freed.
  for (TiXmlAttribute *a = element->FirstAttribute(); a != nullptr; a = a->Next(), ++i) pairs[i] = {a->Name(), a->Value()};
  *count = needed;
  return QE_OK;
}

QE_API u32 QeXmlGetAttribute(void *elem, const char *name, const char **value) {
  TiXmlElement *element = Element(elem);
  if (element == nullptr || name == nullptr || value == nullptr) return QE_ERR_INVALID_PARAM;
  *value = element->Attribute(name);
  // A missing attribute has its own result code and a null value, which sets it apart from one
  // that is present but empty.
  return *value != nullptr ? static_cast<u32>(QE_OK) : static_cast<u32>(QE_ERR_XML_NO_ATTRIBUTE);
}

QE_API u32 QeXmlCreate(u32 charset, void **doc) {
  if (doc == nullptr || charset >= sizeof kEncodings / sizeof kEncodings[0]) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    auto created = std::make_unique<TiXmlDocument>();
    // The tree takes ownership of the declaration. Linked first, it stands where QeXmlGetEncoding
    // looks for it.
    created->LinkEndChild(new TiXmlDeclaration("1.0", kEncodings[charset], ""));
    *doc = created.release();
    return QE_OK;
  });
}

QE_API u32 QeXmlAddChild(void *parent, const char *name, const char *text, void **child) {
  if (parent == nullptr || name == nullptr) return QE_ERR_INVALID_PARAM;
  TiXmlNode *into = Node(parent);
  // Only elements and documents can take children here; a text or comment handle is refused.
  if (into->ToElement() == nullptr && into->ToDocument() == nullptr) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    auto element = std::make_unique<TiXmlElement>(name);
    if (text != nullptr) element->LinkEndChild(new TiXmlText(text));
    // The element is complete before it joins the tree, so an allocation failure while building it
    // leaves the parent unchanged. From here on the tree owns it.
    TiXmlNode *added = into->LinkEndChild(element.release());
    if (child != nullptr) *child = added;
    return QE_OK;
  });
}

QE_API u32 QeXmlSetText(void *elem, const char *text) {
  if (elem == nullptr || text == nullptr) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    TiXmlNode *node = Node(elem);
    if (TiXmlNode *first = node->FirstChild(); first != nullptr) {
      first->SetValue(text);
    } else {
      node->LinkEndChild(new TiXmlText(text));
    }
    return QE_OK;
  });
}

QE_API u32 QeXmlSetAttribute(void *elem, const char *name, const char *value) {
  TiXmlElement *element = Element(elem);
  if (element == nullptr || name == nullptr || value == nullptr) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    // Replaces the value if the name exists and adds the attribute otherwise. A value pointer
    // fetched earlier for this name may no longer be valid.
    element->SetAttribute(name, value);
    return QE_OK;
  });
}

QE_API u32 QeXmlWriteToFile(void *node, const char *path) {
  TiXmlDocument *doc = Document(node);
  if (doc == nullptr || path == nullptr) return QE_ERR_INVALID_PARAM;
  return doc->SaveFile(path) ? QE_OK : QE_ERR_GENERAL;
}

QE_API u32 QeXmlWriteToMemory(void *node, char *out, u32 *len) {
  TiXmlDocument *doc = Document(node);
  if (doc == nullptr || len == nullptr) return QE_ERR_INVALID_PARAM;
  return Guarded([&]() -> u32 {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    // The document is printed in full even for a size query, so asking and then fetching does the
    // work twice.
    doc->Accept(&printer);
    // Includes the NUL, which the copy below takes along: 40 characters of text need 41 bytes.
    const u32 needed = static_cast<u32>(printer.Size()) + 1;
    if (u32 rc = CheckRoom(needed, out == nullptr, len); rc != QE_OK || out == nullptr) return rc;
    std::memcpy(out, printer.CStr(), needed);
    *len = needed;
    return QE_OK;
  });
}
