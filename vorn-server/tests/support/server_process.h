// The real server binary as a child process for end-to-end tests: started in a directory of
// its own with a chosen environment, its standard error collected line by line on a reader
// thread (JSON log lines parsed on demand), signalled and waited for. A running child is
// killed when the fixture goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::server::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::filesystem::path binary;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Added to (or, with no value, removed from) the test's environment. VORN_LOG, VORN_CONFIG
  // and NO_COLOR are removed unless given here.
  std::map<std::string, std::optional<std::string>> env;
};

class ServerProcess {
 public:
  explicit ServerProcess(ProcessOptions options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;

  // The exit status (128 + the signal for a killed child), or nothing when `timeout` passed.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);

  // Everything written on standard error so far, and its complete lines.
  std::string stderr_text() const;
  std::vector<std::string> lines() const;
  // Every line that is a JSON object.
  std::vector<nlohmann::ordered_json> events() const;
  // The first JSON event with this message (counting from event number `from`), waiting up to
  // `timeout` for it.
  std::optional<nlohmann::ordered_json> wait_for_event(const std::string& message,
                                                       std::chrono::milliseconds timeout = 20s,
                                                       std::size_t from = 0);
  // How many JSON events have this message.
  std::size_t count_events(const std::string& message) const;

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  std::thread reader_;
};

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `binary` with `args` to completion and collects both outputs.
CommandResult run_server_command(const std::filesystem::path& binary,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 std::chrono::seconds timeout = 30s);

// The file mode bits (mode & 07777) of `path`, not following a symbolic link.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace vorn::server::testing
