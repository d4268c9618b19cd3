#pragma once
// Key operations whose detection finds what the test says.
#include "app/core/key_operations.h"

namespace orvessa::testing {

class ScriptedKeys : public KeyOperations {
 public:
  int detect() override { return found = next; }
  int keytype() const override { return found; }
  int next = -1;   // what the next detection finds
  int found = -1;  // what the last detection found
};

}  // namespace orvessa::testing
