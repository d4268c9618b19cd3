/*
 * Rereads the stored setting at each call, so changes count immediately.
 */
#include "app/core/close_rule.h"

namespace orvessa {

bool quitsWhenWindowCloses(const SettingsStore& settings, std::string& closeValue) {
  settings.readClose(closeValue);
  return closeValue == "0";
}

}  // namespace orvessa
