// Settings of libtalvHelper: a "key = value" file ('#' starts a comment) named by the environment variable
// TALV_HELPER_SETTINGS, else $XDG_CONFIG_HOME/talvHelper/settings.conf (~/.config when XDG_CONFIG_HOME is
// unset). Values that would otherwise be built in (PINs, keys) are read from here, with the built-in value
// as the default. A file that is not a regular file of this user, or that others may write, is ignored.
#pragma once

#include <string>

namespace qe::config {

// The path of the settings file in effect (it may not exist).
std::string HelperSettingsPath();

// True and *value when the file sets `key`. The caller wipes *value when it holds a secret.
bool HelperSetting(const char *key, std::string *value);

}  // namespace qe::config
