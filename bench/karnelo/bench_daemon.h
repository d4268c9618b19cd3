// A fake token daemon with one emulated token, serving a temporary socket folder that the library's settings
// point at; the folder goes with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "karnelo/KrnSettings.h"
#include "sim/karnelo/fake_tokra_daemon.h"

namespace karnelo_bench {

class BenchDaemon {
 public:
  explicit BenchDaemon(Tokra::u32 slot) {
    char pattern[] = "/tmp/krn-bench-XXXXXX";
    m_folder = mkdtemp(pattern);
    setenv("KRN_TALV_CONFIG", (m_folder + "/none.conf").c_str(), 1);
    setenv("KRN_TALV_SOCKET_DIR", m_folder.c_str(), 1);
    Tokra::RefreshSettings();
    m_daemon = std::make_unique<talv::sim::FakeTokraDaemon>(m_folder);
    m_daemon->AddToken(slot);
    m_daemon->Start();
  }
  ~BenchDaemon() {
    m_daemon.reset();
    std::filesystem::remove_all(m_folder);
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  talv::sim::FakeTokraDaemon& daemon() { return *m_daemon; }

 private:
  std::string m_folder;
  std::unique_ptr<talv::sim::FakeTokraDaemon> m_daemon;
};

}  // namespace karnelo_bench
