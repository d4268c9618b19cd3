#include "app/core/list_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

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

ComponentListDocument readDocument(const Document& doc) {
  ComponentListDocument list;
  if (!doc) return list;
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

}  // namespace

ComponentListDocument readComponentList(const std::filesystem::path& file) {
  return readDocument(Document(xmlReadFile(file.c_str(), nullptr, kParseOptions), xmlFreeDoc));
}

ComponentListDocument readComponentListText(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return {};
  return readDocument(Document(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "item_mac.xml", nullptr, kParseOptions), xmlFreeDoc));
}

}  // namespace orvessa
