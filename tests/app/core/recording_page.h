#pragma once
// A page that keeps the scripts it is asked to evaluate.
#include <string>
#include <utility>
#include <vector>

#include "app/core/services.h"

namespace orvessa::testing {

using Calls = std::vector<std::string>;

class RecordingPage : public Page {
 public:
  void evaluate(const std::string& script) override { calls.push_back(script); }
  Calls take() { return std::exchange(calls, {}); }
  Calls calls;
};

}  // namespace orvessa::testing
