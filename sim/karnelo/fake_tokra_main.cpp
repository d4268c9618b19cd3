// TokraMonitor_TALV, the fake token daemon as a program: serves the sockets in --dir and takes commands
// (see ApplyCommand) from --script and then from standard input, one a line, answering "ok" or "error ...".
// It stops at the end of standard input, at "quit", or at SIGTERM/SIGINT with --no-stdin. Options: kUsage.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>

#include "sim/cli_args.h"
#include "sim/karnelo/fake_tokra_daemon.h"

namespace cli = talv::sim::cli;

namespace {

constexpr const char* kProgram = "TokraMonitor_TALV";

constexpr const char* kUsage =
    "usage: TokraMonitor_TALV --dir FOLDER [--script FILE] [--no-stdin]\n"
    "The fake token daemon: serves the management socket and one socket per slot in FOLDER, answers from a\n"
    "scripted state and injects faults. Prints \"ready\" once it listens.\n"
    "  --dir FOLDER    folder of the sockets (required)\n"
    "  --script FILE   commands applied before it listens, one a line; a bad line stops it\n"
    "  --no-stdin      runs until SIGTERM or SIGINT instead of reading commands from standard input\n"
    "  -h, --help      this text\n"
    "Without --no-stdin it reads commands from standard input, answers each with \"ok\" or \"error <reason>\",\n"
    "and stops at the end of the input or at quit.\n"
    "\n"
    "Commands ('#' starts a comment line; numbers are decimal unless marked hex):\n"
    "  readers <slot>...        the reader list; each new slot gets its socket\n"
    "  present <slot> 0|1       a token is in the slot's reader or not\n"
    "  context <value>          the context value the management socket answers\n"
    "  event <hex>              queues an event record (its u32 at offset 8, little-endian, is the offset of\n"
    "                           the next event)\n"
    "  answer <slot> <command hex> <answer hex>\n"
    "                           the slot's answer to exactly that command; several answers are given in\n"
    "                           turn, the last repeats; unscripted commands answer 6D00\n"
    "  fault <socket> <kind>    applies to the next request on the socket (0: the management socket, else a\n"
    "                           slot); kinds: transport <code hex> (the 6-byte error form), close (no answer,\n"
    "                           connection closed), silent (never answers), oversized <size>, onebyte (only\n"
    "                           the first byte of the answer), delay <ms>\n"
    "  sent <slot> <prefix hex> answers \"ok <count> <data length>...\": the slot's requests so far that begin\n"
    "                           with the prefix, each with the length of its command data\n"
    "  quit                     stops the daemon\n";

}  // namespace

// Options are parsed first, then the stop signals are blocked, then the daemon is built, scripted
// and started, and only then is "ready" printed. The daemon is a local, so returning from main
// destroys it.
int main(int argc, char** argv) {
  std::string folder, script;
  bool readStdin = true;
  // Options take effect from left to right: a repeated --dir keeps the last value, and a help
  // option ends the program at once with 0, even if --dir is missing or a later option is unknown.
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (cli::isHelp(option)) {
      std::cout << kUsage;
      return 0;
    }
    if (option == "--no-stdin") {
      readStdin = false;
    } else if ((option == "--dir" || option == "--script") && i + 1 < argc) {
      (option == "--dir" ? folder : script) = argv[++i];
    } else {
      // A --dir or --script that comes last has no value, fails the i + 1 < argc test and ends
      // here too, hence the double wording.
      return cli::refuse(kProgram, "unknown option or missing value: " + option);
    }
  }
  if (folder.empty()) return cli::refuse(kProgram, "--dir is required");

  // sigwait needs these signals blocked, or their default action would end the process. They are
  // blocked before the daemon exists so that no thread it creates can start with them open.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the serving threads inherit the mask

  talv::sim::FakeTokraDaemon daemon(folder);
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      return cli::refuse(kProgram, "--script " + script + ": cannot read it");
    }
    for (std::string line; std::getline(in, line);) {
      // Script lines go to ApplyCommand alone; the test for quit and QueryCommand belong to the
      // standard input loop. The first line with an error ends the program before it listens.
      if (std::string error = talv::sim::ApplyCommand(daemon, line); !error.empty()) {
        return cli::refuse(kProgram, "--script " + script + ": " + line + ": " + error);
      }
    }
  }
  try {
    // A failed start is reported on standard error with exit code 1, and "ready" is not printed.
    daemon.Start();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process waiting on a pipe sees the line at once; a plain
  // newline could stay in the buffer.
  std::cout << "ready" << std::endl;

  if (!readStdin) {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    // Only the exact text quit matches, and it gets no answer line.
    if (line == "quit") break;
    // A query returns its answer line here; an empty result means the line is no query, and
    // ApplyCommand gets it next.
    if (const std::string answer = talv::sim::QueryCommand(daemon, line); !answer.empty()) {
      std::cout << answer << std::endl;
      continue;
    }
    std::string error = talv::sim::ApplyCommand(daemon, line);
    std::cout << (error.empty() ? "ok" : "error " + error) << std::endl;
  }
  return 0;
}
