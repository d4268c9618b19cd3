#pragma once
// The key operations of the bridge: detection through the vendors' key libraries and what the page asks of the
// key. This base answers as when no vendor library is present: no key, and no answer to the page.
#include <string>

#include "app/core/services.h"

namespace orvessa {

class KeyOperations {
 public:
  virtual ~KeyOperations() = default;
  // Runs key detection; the key-type code of the key found, -1 for none.
  virtual int detect() { return -1; }
  // The key-type code found by the last detection, -1 for none.
  virtual int keytype() const { return -1; }
  virtual void checkKey(Page& page, const std::string& params) {}                                  // oc_check_key
  virtual void changePin(Page& page, const std::string& oldPin, const std::string& newPin) {}       // oc_set_ukpin
  virtual void changeLabel(Page& page, const std::string& newName, const std::string& pin) {}       // oc_set_ukname
  virtual void keyInfo(Page& page, const std::string& params) {}                                    // getkeyinfo
};

// Component checks, repairs, installs and the self-update. This base answers nothing.
class ComponentOperations {
 public:
  virtual ~ComponentOperations() = default;
  virtual void reinstallItem(Page& page, const std::string& type) {}                                  // do_reinstall_item
  virtual void changeSoftware(Page& page, const std::string& type, const std::string& value) {}       // change_software
  virtual void checkSoftwarePage(Page& page, const std::string& keyType) {}                           // check_Software_Page
  virtual void updateSelf(Page& page) {}                                                              // check_updata_self
  virtual void fixItem(Page& page, const std::string& type) {}                                        // oc_fix_item
  virtual void runKeyTool(Page& page, const std::string& type) {}                                     // oc_run_ukey
  virtual void checkKeyToolIntegrity(Page& page) {}                                                   // oc_check_crt
  virtual void checkComponent(Page& page, const std::string& type) {}                                 // check_sys
};

}  // namespace orvessa
