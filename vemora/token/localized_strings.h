// The library's texts in other languages. A bundle is a folder with one folder per language
// ("zh-Hans.lproj") holding the table "Localizable.strings": UTF-8 lines "key" = "text"; with comments
// (/* */ and //) and the escapes \" \\ \n \r \t. The library's own bundle is installed with it
// (share/VEMOUkeyAPI below the prefix) and found from where the library was loaded, or named by a setting.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vemora {

// The entries of a strings table, up to the first entry that is not well-formed; complete is false then.
std::map<std::string, std::string> parseStringsTable(std::string_view text, bool *complete = nullptr);

// The library's bundle: the setting resources_dir, else share/VEMOUkeyAPI beside the lib/ folder the library
// was loaded from, else that folder below the prefix the library was built for; empty when none holds the
// Chinese table.
std::string libraryBundle();

}  // namespace vemora
