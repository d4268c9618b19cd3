// talv-bankserver: the local bank server of the demo. Makes a test CA and server certificate in --certs,
// serves the files of --root over HTTPS on 127.0.0.1, prints "port N" and runs until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/bankserver/bank_server.h"

int main(int argc, char** argv) {
  std::string root, certs;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--root") root = argv[i + 1];
    else if (arg == "--certs") certs = argv[i + 1];
    else if (arg == "--port") port = std::atoi(argv[i + 1]);
  }
  if (root.empty() || certs.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: talv-bankserver --root DIR --certs DIR [--port N]\n");
    return 2;
  }
  // Blocked before the server's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  talv::sim::TestCertificates certificates = talv::sim::makeTestCertificates();
  if (certificates.caPem.empty() || !talv::sim::writeTestCertificates(certificates, certs)) {
    std::fprintf(stderr, "talv-bankserver: cannot make the test certificates\n");
    return 1;
  }
  talv::sim::BankServer server(certificates);
  server.serveFolder(root);
  if (!server.start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "talv-bankserver: cannot listen\n");
    return 1;
  }
  std::printf("port %u\n", server.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
