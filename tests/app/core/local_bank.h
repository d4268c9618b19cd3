/*
 * Writes the CA to a file, starts the server and then builds the client on that file; a test
 * checks started() before it relies on the server.
 */
#pragma once
// The bank's server on 127.0.0.1 with a CA made once per test program; its client trusts only that CA.
#include <memory>

#include "app/core/https_client.h"
#include "sim/bankserver/bank_server.h"
#include "tests/support/temp_folder.h"

namespace orvessa::testing {

class LocalBank {
 public:
  explicit LocalBank(size_t maxBodyBytes = 1 << 20) : server_(certificates()) {
    talv::testing::writeFile(certs_ / "ca.pem", certificates().caPem);
    started_ = server_.start();
    client_ = std::make_unique<CurlHttpsClient>(HttpsOptions{caFile(), 5, 10, maxBodyBytes});
  }
  bool started() const { return started_; }
  talv::sim::BankServer& server() { return server_; }
  CurlHttpsClient& client() { return *client_; }
  std::string caFile() const { return (certs_ / "ca.pem").string(); }

 private:
  static const talv::sim::TestCertificates& certificates() {
    static const talv::sim::TestCertificates made = talv::sim::makeTestCertificates();
    return made;
  }
  talv::testing::TempFolder certs_;
  talv::sim::BankServer server_;
  bool started_ = false;
  // Built in the constructor's body so that ca.pem has its content before the client gets its
  // path; declared last, it is destroyed before the server and the folder.
  std::unique_ptr<CurlHttpsClient> client_;
};

}  // namespace orvessa::testing
