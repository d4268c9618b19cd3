// A temporary socket folder with the fake token daemon serving it, and the library's settings pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "karnelo/Bin/LGN30/lgnexcept.h"

#include "karnelo/KrnSettings.h"
#include "sim/karnelo/fake_tokra_daemon.h"

namespace karnelo_test {

// The code of the LGN exception the call raises, or 0.
inline Tokra::u32 CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const LGN::CLgnException& e) {
    return e.GetCode();
  }
  return 0;
}

inline std::string MakeTempFolder() {
  char pattern[] = "/tmp/krn-test-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp");
  return made;
}

// Bound for answers that must arrive: the fake daemon makes RSA keys with the host's crypto library, which takes
// seconds on a loaded machine under the sanitizers, so this bound is never what ends a test.
inline constexpr unsigned kAnswerBoundMs = 120000;

// Points the library at the folder with the given wait bound; no settings file is read.
inline void UseSettings(const std::string& folder, unsigned timeoutMs) {
  setenv("KRN_TALV_CONFIG", (folder + "/no-such.conf").c_str(), 1);
  setenv("KRN_TALV_SOCKET_DIR", folder.c_str(), 1);
  setenv("KRN_TALV_DAEMON_TIMEOUT_MS", std::to_string(timeoutMs).c_str(), 1);
  Tokra::RefreshSettings();
}

class DaemonTest : public ::testing::Test {
 protected:
  // Waits that must end by the bound use this; answers that must arrive are far inside it.
  static constexpr unsigned kShortBoundMs = 60;

  void SetUp() override {
    folder = MakeTempFolder();
    UseSettings(folder, kAnswerBoundMs);
    daemon = std::make_unique<talv::sim::FakeTokraDaemon>(folder);
  }
  void TearDown() override {
    daemon.reset();
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  std::unique_ptr<talv::sim::FakeTokraDaemon> daemon;
};

// The daemon with one emulated token behind kSlot, started.
template <Tokra::u32 kSlot>
class TokenTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    daemon->AddToken(kSlot);
    daemon->Start();
  }
  template <class Change>
  void Token(Change change) {
    daemon->ConfigureToken(kSlot, [&](talv::sim::FakeTokraToken& t) { change(t); });
  }
  // Commands the token received that begin with the prefix.
  size_t Sent(const talv::sim::Bytes& prefix) {
    size_t n = 0;
    for (const talv::sim::Bytes& r : daemon->Requests(kSlot))
      n += r.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.begin());
    return n;
  }
};

}  // namespace karnelo_test
