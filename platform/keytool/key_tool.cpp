#include "platform/keytool/key_tool.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/files/small_file.h"

namespace talv::keytool {

namespace {

bool IsElement(const xmlNode *node, const char *name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

const xmlNode *NextElement(const xmlNode *node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

std::string TextOf(const xmlNode *node) {
  std::unique_ptr<xmlChar, void (*)(void *)> text(xmlNodeGetContent(node), xmlFree);
  return text ? std::string(reinterpret_cast<const char *>(text.get())) : std::string();
}

}  // namespace

std::string DriversRoot(const char *configured) {
  return configured != nullptr && *configured != '\0' ? std::string(configured) : std::string("/");
}

std::string UnderRoot(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(root);
  out += '/';
  out += path;
  return out;
}

bool Exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> ReadPlistString(const std::string &path, std::string_view key) {
  // Neither a pipe nor a device in the list's place (nor a file that grows) makes the reader wait or fill memory.
  const std::optional<std::string> bytes = talv::files::ReadSmallFile(path, kMaxPlistBytes);
  if (!bytes) return std::nullopt;
  return IsBinaryPlist(*bytes) ? PlistStringFromBinary(*bytes, key) : PlistStringFromXml(*bytes, key);
}

std::optional<std::string> PlistStringFromXml(std::string_view bytes, std::string_view key) {
  if (bytes.empty() || bytes.size() > kMaxPlistBytes) return std::nullopt;
  // No network, no entity substitution, no external DTD: the file is data, not instructions.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc *)> doc(
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "Info.plist", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  // Declarations of an internal subset are refused: every text read expands entity references again, so a
  // 66 KB list of nested entities becomes 120 MB of text.
  if (!doc || (doc->intSubset != nullptr && doc->intSubset->children != nullptr)) return std::nullopt;
  const xmlNode *root = xmlDocGetRootElement(doc.get());
  if (!IsElement(root, "plist")) return std::nullopt;
  const xmlNode *dict = NextElement(root->children);
  if (!IsElement(dict, "dict")) return std::nullopt;
  for (const xmlNode *node = NextElement(dict->children); node != nullptr; node = NextElement(node->next)) {
    if (!IsElement(node, "key")) continue;
    const xmlNode *value = NextElement(node->next);
    if (TextOf(node) == key) {
      if (!IsElement(value, "string")) return std::nullopt;
      return TextOf(value);
    }
    node = value;  // skip the value of another key
    if (node == nullptr) break;
  }
  return std::nullopt;
}

std::optional<std::string> BundleVersion(const std::string &bundle) {
  return ReadPlistString(bundle + "/Contents/Info.plist", kVersionKey);
}

size_t CopyTextCut(char *out, size_t room, std::string_view text) {
  if (out == nullptr || room == 0) return 0;
  size_t n = text.size();
  if (n > room - 1) {
    n = room - 1;
    // Step back over continuation bytes so a multi-byte character is never split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n;
}

}  // namespace talv::keytool
