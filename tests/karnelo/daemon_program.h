// The fake daemon as a separate program (TokraMonitor_TALV), as the library meets it: started on a socket
// folder with a fixture script, driven through its standard input.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace karnelo_test {

class DaemonProgram {
 public:
  DaemonProgram(const std::string& program, const std::string& folder, const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "--dir", folder.c_str(), "--script", script.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
    if (ReadLine() != "ready") throw std::runtime_error("the fake daemon did not start");
  }
  ~DaemonProgram() { Stop(); }
  DaemonProgram(const DaemonProgram&) = delete;
  DaemonProgram& operator=(const DaemonProgram&) = delete;

  // One command of the daemon's language; answers "ok" or "error ...".
  std::string Send(const std::string& line) {
    std::fprintf(m_in, "%s\n", line.c_str());
    std::fflush(m_in);
    return ReadLine();
  }

  void Stop() {
    if (m_pid <= 0) return;
    std::fclose(m_in);
    std::fclose(m_out);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  std::string ReadLine() {
    char line[512];
    if (std::fgets(line, sizeof line, m_out) == nullptr) return "";
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  pid_t m_pid = -1;
  FILE* m_in = nullptr;
  FILE* m_out = nullptr;
};

}  // namespace karnelo_test
