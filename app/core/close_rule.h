#pragma once
#include <string>

#include "app/core/settings_store.h"

namespace orvessa {

// Whether closing the window ends the program: only when the stored setting "close" is exactly "0".
// `closeValue` keeps the value last read ("1" at start) when the row or the file is missing.
bool quitsWhenWindowCloses(const SettingsStore& settings, std::string& closeValue);

}  // namespace orvessa
