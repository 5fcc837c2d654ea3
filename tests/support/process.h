// A child process for tests: arguments without a shell, output captured to files,
// signals, and a bounded wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tevke::test {

class Process {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // set (value "" keeps it set but empty)
    std::vector<std::string> unset_env;
    bool close_stdout = false;
    bool close_stderr = false;
  };
  Process(const std::vector<std::string>& argv, const Options& options);
  explicit Process(const std::vector<std::string>& argv) : Process(argv, Options{}) {}
  ~Process();  // kills the child when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // Exit status (128 + signal when killed); none when still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text` (or `limit` passes).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace tevke::test
