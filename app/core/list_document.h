#pragma once
// The component list "item_mac.xml" as Orvessa reads it: only the elements below, each looked up among the
// direct children of its parent, in document order. Absent attributes read as empty texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

struct ListDataEntry {
  std::optional<std::string> name;  // attribute "name"
  std::string text;                 // the web address
};

struct ListDetectEntry {
  std::string remote;
  std::string md5;
  std::string type;
};

struct ListFileEntry {
  std::string local;
  std::string md5;
};

struct ListItem {
  std::string type;
  std::string cls;
  std::vector<ListFileEntry> files;
  std::vector<ListFileEntry> installers;
};

struct ComponentListDocument {
  std::vector<ListDataEntry> data;
  std::vector<std::vector<ListDetectEntry>> appinfos;  // one list of detect entries per appinfo element
  std::vector<ListItem> items;
};

// A list is a few kilobytes; a larger document is refused before it is parsed.
inline constexpr size_t kLargestList = 1u << 20;

// Parses the kept copy. A missing, unreadable or malformed file reads as a list without elements, and so does a
// file that is not a regular file, is larger than kLargestList, or declares anything in an internal subset
// (its entities would multiply the document when the texts are read). No network access and no external
// entities are loaded while parsing.
ComponentListDocument readComponentList(const std::filesystem::path& file);

// The same for a list already in memory.
ComponentListDocument readComponentListText(std::string_view text);

}  // namespace orvessa
