// talv-bankserver: the local bank server of the demo. Makes a test CA and server certificate in --certs,
// serves the regular files below --root over HTTPS on 127.0.0.1 (clients side by side, each within its own time
// bounds), prints "port N" and runs until SIGTERM or SIGINT.
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/bankserver/bank_server.h"
#include "sim/cli_args.h"

namespace cli = talv::sim::cli;

namespace {

constexpr const char* kProgram = "talv-bankserver";

constexpr const char* kUsage =
    "usage: talv-bankserver --root DIR --certs DIR [--port N] [--request-time MS]\n"
    "Serves the regular files below --root (no links below it) over HTTPS on 127.0.0.1 with a test CA made\n"
    "for this run, prints \"port N\" once it listens and runs until SIGTERM or SIGINT. Up to 64 clients are\n"
    "served side by side, each within ten seconds of its connection, and cut when its request is not in\n"
    "within --request-time; more wait in the listen queue.\n"
    "  --root DIR    folder whose files are served (must exist)\n"
    "  --certs DIR   folder for ca.pem, server.pem and server-key.pem; made (mode 0700) when missing, but\n"
    "                its parent folder must exist\n"
    "  --port N      port to listen on, 0 to 65535 (default 0: any free port)\n"
    "  --request-time MS\n"
    "                milliseconds a client has from its connection to the end of its request, handshake\n"
    "                included, 1 to 10000 (default 5000)\n"
    "  -h, --help    this text\n";

// stat follows links, so a link to a folder counts as one; a path that cannot be looked up gives
// false, just as a plain file does.
bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The certificate folder, made when missing; its parents are never made, so a mistyped path fails here.
std::string prepareCertFolder(const std::string& path) {
  // An empty text means success. A folder that is already there keeps its own mode.
  if (isFolder(path)) return "";
  // A plain file at this path makes mkdir fail with EEXIST, and its text reaches the user through
  // main.
  if (::mkdir(path.c_str(), 0700) == 0) return "";
  return std::strerror(errno);
}

}  // namespace

// Exits with 0 after the help text or a stop signal, 1 when the certificates or the port fail, and
// 2, by way of refuse, for a bad argument.
int main(int argc, char** argv) {
  std::string root, certs;
  unsigned long long port = 0;
  unsigned long long requestTime = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (cli::isHelp(option)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Runs before the option's name is looked at, so a known option in last place, such as a
    // closing "--port", ends here too; that is why the message names both causes.
    if (i + 1 >= argc) return cli::refuse(kProgram, "unknown option or missing value: " + option);
    // Takes the next argument whatever it looks like: "--root -h" names a folder "-h" and prints
    // no help. A repeated option overwrites the earlier value.
    std::string value = argv[++i];
    if (option == "--root") {
      root = value;
    } else if (option == "--certs") {
      certs = value;
    } else if (option == "--port") {
      auto number = cli::parseNumber(value, 0, 65535);
      if (!number) return cli::refuse(kProgram, "--port " + value + ": not a port number from 0 to 65535");
      port = *number;
    } else if (option == "--request-time") {
      auto number = cli::parseNumber(value, 1, 10000);
      if (!number) return cli::refuse(kProgram, "--request-time " + value + ": not a number from 1 to 10000");
      requestTime = *number;
    } else {
      return cli::refuse(kProgram, "unknown option " + option);
    }
  }
  if (root.empty()) return cli::refuse(kProgram, "--root is required");
  if (certs.empty()) return cli::refuse(kProgram, "--certs is required");
  if (!isFolder(root)) return cli::refuse(kProgram, "--root " + root + ": not a folder");
  if (std::string error = prepareCertFolder(certs); !error.empty())
    return cli::refuse(kProgram, "--certs " + certs + ": " + error);
  // Blocked before the server's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads started later inherit this mask. A signal that arrives while the certificates are
  // being made stays pending, and sigwait then takes it at once.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  talv::sim::TestCertificates certificates = talv::sim::makeTestCertificates();
  // An empty caPem is how makeTestCertificates reports failure, so it is tested before anything is
  // written.
  if (certificates.caPem.empty() || !talv::sim::writeTestCertificates(certificates, certs)) {
    std::fprintf(stderr, "%s: cannot make the test certificates in %s\n", kProgram, certs.c_str());
    return 1;
  }
  talv::sim::BankServer server(certificates);
  server.serveFolder(root);
  server.limitRequestTime(std::chrono::milliseconds(requestTime));
  // The cast loses nothing, as parseNumber has already held port to 65535.
  if (!server.start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "%s: cannot listen on port %llu\n", kProgram, port);
    return 1;
  }
  // Asks the server for the port, since with --port 0 the option does not tell which one was
  // picked.
  std::printf("port %u\n", server.port());
  // Output to a pipe is held in a buffer; without the flush, a script waiting for this line would
  // wait as long as the program sleeps in sigwait.
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
