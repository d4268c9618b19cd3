// The PKCS#11 client against a module in this process whose answers a test scripts (sim/karnelo/hostile_p11.h):
// each function answers its scripted answers in order, then success with 0.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "karnelo/P11Inter.h"
#include "sim/karnelo/hostile_p11.h"

namespace karnelo_test {

class ScriptedAnswers : public talv::sim::p11::AnswerSource {
 public:
  talv::sim::p11::Answer Next(std::string_view function) override {
    calls.emplace_back(function);
    auto& queue = script[std::string(function)];
    if (queue.empty()) return {};
    const talv::sim::p11::Answer next = queue.front();
    queue.pop_front();
    return next;
  }
  uint8_t Byte() override { return 0x5A; }

  std::map<std::string, std::deque<talv::sim::p11::Answer>> script;
  std::vector<std::string> calls;
};

class HostileModuleTest : public ::testing::Test {
 protected:
  void TearDown() override { Tokra::CInsideP11Load::Unload(); }
  // Attaches the module as the loaded one (what is scripted for C_GetInfo so far decides whether it is the
  // vendor's) and opens a session.
  void Attach(CK_FUNCTION_LIST* list = nullptr) {
    Tokra::CInsideP11Load::Attach(list != nullptr ? list : talv::sim::p11::HostileModule(&answers));
    ASSERT_EQ(client.Init(""), 0u);
    ASSERT_EQ(client.OpenSession(1), 0u);
  }
  size_t CallsOf(const std::string& function) const {
    size_t n = 0;
    for (const std::string& call : answers.calls) n += call == function;
    return n;
  }

  ScriptedAnswers answers;
  Tokra::CP11Inter client;
};

}  // namespace karnelo_test
