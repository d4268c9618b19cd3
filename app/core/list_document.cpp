#include "app/core/list_document.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvessa {
namespace {

bool isElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string attributeOrEmpty(const xmlNode* node, const char* name) {
  return attribute(node, name).value_or(std::string());
}

std::string content(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

ListFileEntry fileEntry(const xmlNode* node) {
  return {attributeOrEmpty(node, "local"), attributeOrEmpty(node, "md5")};
}

ListItem readItem(const xmlNode* node) {
  ListItem item{attributeOrEmpty(node, "type"), attributeOrEmpty(node, "cls"), {}, {}};
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (isElement(child, "file")) item.files.push_back(fileEntry(child));
    if (isElement(child, "installer")) item.installers.push_back(fileEntry(child));
  }
  return item;
}

constexpr int kParseOptions =
    XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

using Document = std::unique_ptr<xmlDoc, void (*)(xmlDoc*)>;

// Declarations of an internal subset (entities above all) are refused: reading a text expands every entity
// reference again, so a small document can become hundreds of megabytes of text.
bool declaresInternalSubset(const xmlDoc* doc) { return doc->intSubset && doc->intSubset->children; }

ComponentListDocument readDocument(const Document& doc) {
  ComponentListDocument list;
  if (!doc || declaresInternalSubset(doc.get())) return list;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return list;
  for (const xmlNode* node = root->children; node; node = node->next) {
    if (isElement(node, "data")) {
      list.data.push_back({attribute(node, "name"), content(node)});
    } else if (isElement(node, "appinfo")) {
      auto& detects = list.appinfos.emplace_back();
      for (const xmlNode* child = node->children; child; child = child->next) {
        if (isElement(child, "detect")) {
          detects.push_back({attributeOrEmpty(child, "remote"), attributeOrEmpty(child, "md5"),
                             attributeOrEmpty(child, "type")});
        }
      }
    } else if (isElement(node, "item")) {
      list.items.push_back(readItem(node));
    }
  }
  return list;
}

// The bytes of a regular file of at most kLargestList bytes; nothing otherwise. The file is opened without
// waiting, so a pipe put in its place cannot stall the reader.
std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kLargestList) {
    return std::nullopt;
  }
  // One byte more than the size seen: a file that grew meanwhile is refused rather than read in part.
  std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == bytes.size()) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

}  // namespace

ComponentListDocument readComponentList(const std::filesystem::path& file) {
  std::optional<std::string> bytes = readSmallFile(file);
  return bytes ? readComponentListText(*bytes) : ComponentListDocument{};
}

ComponentListDocument readComponentListText(std::string_view text) {
  if (text.size() > kLargestList) return {};
  return readDocument(Document(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "item_mac.xml", nullptr, kParseOptions), xmlFreeDoc));
}

}  // namespace orvessa
