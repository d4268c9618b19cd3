// The openssl command as the independent peer of the message tests: a scratch folder, commands run in it,
// and files read and written there.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/asn1/hex.h"

namespace asn1_test {

class OpenSslDir {
 public:
  OpenSslDir() {
    char pattern[] = "/tmp/talv-openssl-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~OpenSslDir() { std::filesystem::remove_all(dir_); }
  OpenSslDir(const OpenSslDir &) = delete;
  OpenSslDir &operator=(const OpenSslDir &) = delete;

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // Runs "openssl <args>" in the folder; true on exit status 0. Output goes to a log file of the folder.
  bool Run(const std::string &args) const {
    std::string cmd = "cd '" + dir_ + "' && openssl " + args + " >>openssl.log 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  Bytes Read(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string &name, const Bytes &data) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string Log() const {
    std::ifstream in(Path("openssl.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A key (keyName.pem) and a self-signed certificate for it (certName.pem and certName.der).
  // genArgs: "-algorithm RSA ...", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-algorithm SM2".
  bool MakeIdentity(const std::string &genArgs, const std::string &keyName, const std::string &certName,
                    const std::string &cn) const {
    const bool sm2 = genArgs.find("SM2") != std::string::npos;
    return Run("genpkey " + genArgs + " -out " + keyName + ".pem") &&
           Run("req -new -x509 -key " + keyName + ".pem -out " + certName + ".pem -subj /CN=" + cn + " -days 30 " +
               (sm2 ? "-sm3 -sigopt distid:1234567812345678" : "-sha256")) &&
           Run("x509 -in " + certName + ".pem -outform DER -out " + certName + ".der");
  }

 private:
  std::string dir_;
};

}  // namespace asn1_test
