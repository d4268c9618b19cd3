// The PKCS#11 client's tests against a module: the fake module with a temporary fixture file (one token,
// slot 4), its call log, and the process-wide module unloaded after each test; and SoftHSM2 with a token made
// in a private folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "karnelo/P11Inter.h"
#include "tests/karnelo/daemon_fixture.h"

namespace karnelo_test {

inline constexpr const char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

// Points SoftHSM2 (through SOFTHSM2_CONF) at a new private folder and makes an initialised token with the
// label, user PIN 123456 and SO PIN 12345678 there: the folder, or nothing when SoftHSM2 is not installed
// (a token that cannot be made is also a test failure).
inline std::string MakeSoftHsmToken(const std::string& label) {
  if (!std::filesystem::exists(kSoftHsmModule) || std::system("command -v softhsm2-util > /dev/null") != 0)
    return {};
  const std::string folder = MakeTempFolder();
  std::filesystem::create_directories(folder + "/tokens");
  std::ofstream(folder + "/softhsm2.conf") << "directories.tokendir = " << folder << "/tokens\n";
  setenv("SOFTHSM2_CONF", (folder + "/softhsm2.conf").c_str(), 1);
  const std::string made = "softhsm2-util --init-token --free --label " + label +
                           " --pin 123456 --so-pin 12345678 > /dev/null";
  if (std::system(made.c_str()) != 0) {
    ADD_FAILURE() << "softhsm2-util could not make the token " << label;
    std::filesystem::remove_all(folder);
    return {};
  }
  return folder;
}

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
