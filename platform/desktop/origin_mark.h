#pragma once
// The mark that a file came from the internet: the extended attribute user.xdg.origin.url, as browsers set it.
#include <filesystem>
#include <optional>
#include <string>

namespace talv::desktop {

bool setOriginMark(const std::filesystem::path& file, const std::string& url);
std::optional<std::string> originMark(const std::filesystem::path& file);

}  // namespace talv::desktop
