// TokraMonitor_TALV, the fake token daemon as a program: serves the sockets in --dir and takes commands
// (see ApplyCommand) from --script and then from standard input, one a line, answering "ok" or "error ...".
// It stops at the end of standard input, at "quit", or at SIGTERM/SIGINT with --no-stdin.
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "sim/karnelo/fake_tokra_daemon.h"

namespace {

int Usage() {
  std::cerr << "usage: TokraMonitor_TALV --dir <folder> [--script <file>] [--no-stdin]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, script;
  bool readStdin = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script = argv[++i];
    } else if (std::strcmp(argv[i], "--no-stdin") == 0) {
      readStdin = false;
    } else {
      return Usage();
    }
  }
  if (folder.empty()) return Usage();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the serving threads inherit the mask

  talv::sim::FakeTokraDaemon daemon(folder);
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::cerr << "cannot read " << script << "\n";
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      if (std::string error = talv::sim::ApplyCommand(daemon, line); !error.empty()) {
        std::cerr << script << ": " << error << "\n";
        return 1;
      }
    }
  }
  try {
    daemon.Start();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;

  if (!readStdin) {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::string error = talv::sim::ApplyCommand(daemon, line);
    std::cout << (error.empty() ? "ok" : "error " + error) << std::endl;
  }
  return 0;
}
