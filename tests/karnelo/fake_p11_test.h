// A test of the PKCS#11 client against the fake module: a temporary fixture file (one token, slot 4), the
// module's call log, and the process-wide module unloaded after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "karnelo/P11Inter.h"
#include "tests/karnelo/daemon_fixture.h"

namespace karnelo_test {

class FakeP11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = MakeTempFolder();
    fixture = folder + "/fixture.txt";
    log = folder + "/calls.log";
    setenv("FAKE_KARNELO_FIXTURE", fixture.c_str(), 1);
    setenv("FAKE_KARNELO_P11_LOG", log.c_str(), 1);
    Write("token 4\n");
  }
  void TearDown() override {
    Tokra::CInsideP11Load::Unload();
    std::filesystem::remove_all(folder);
  }
  void Write(const std::string& text) { std::ofstream(fixture) << text; }
  std::vector<std::string> Calls() {
    std::ifstream in(log);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // Loads the fake module and opens a session on slot 4.
  void Open() {
    ASSERT_EQ(client.Init(FAKE_P11_MODULE_PATH), 0u);
    ASSERT_EQ(client.OpenSession(4), 0u);
  }
  // The records [length u16 big-endian][bytes] of a buffer.
  static std::vector<std::string> Records(const Tokra::u8* buffer, Tokra::u32 length) {
    std::vector<std::string> items;
    for (Tokra::u32 at = 0; at + 2 <= length;) {
      const Tokra::u32 n = (buffer[at] << 8) | buffer[at + 1];
      items.emplace_back(reinterpret_cast<const char*>(buffer + at + 2), n);
      at += 2 + n;
    }
    return items;
  }

  std::string folder, fixture, log;
  Tokra::CP11Inter client;
};

}  // namespace karnelo_test
