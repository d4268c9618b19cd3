#pragma once
// A test CA and a server certificate for the local bank server, made at run time with OpenSSL.
#include <filesystem>
#include <string>

namespace talv::sim {

struct TestCertificates {
  std::string caPem;          // the CA's certificate, which clients trust
  std::string serverCertPem;  // for "localhost" and 127.0.0.1, signed by the CA
  std::string serverKeyPem;
};

// EC P-256 keys, valid from an hour ago for two days. Empty texts when OpenSSL fails.
TestCertificates makeTestCertificates();

// Writes ca.pem, server.pem and server-key.pem (mode 0600) into the folder.
bool writeTestCertificates(const TestCertificates& certificates, const std::filesystem::path& folder);

}  // namespace talv::sim
