/*
 * Starts a server binary with posix_spawn and watches it from the test process. ServerProcess and
 * run_server_command share one spawn helper: the first sends the child's standard error through a
 * pipe to a reader thread, the second writes both outputs to temporary files and reads them back
 * once the child has ended. The reader appends to output_ and sets eof_ under mutex_, and the
 * query methods work on a copy of that text, parsed afresh on each call. The exit status is
 * collected once and then kept in status_.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorn::server::testing {

namespace {

// Collects the variables in a map, so a later step overrides an earlier one: inherited entries,
// then the three removals, then options.env. That order lets a test put VORN_LOG back by naming
// it.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Splits at the first '=', so A=b=c gives the name A and the value b=c.
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const char* name : {"VORN_LOG", "VORN_CONFIG", "NO_COLOR"}) env.erase(name);
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Folds a wait status into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Spawns the binary with stdout and stderr on the given descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& args, const ProcessOptions& options, int out_fd,
            int err_fd) {
  std::vector<std::string> argv_text{options.binary.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_text, so that vector must not change until
  // posix_spawn has returned. The same holds for env_text below.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // File actions run in the child before the exec, so a relative binary path is looked up from
  // cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The test runner may block signals in its threads; the server must start with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals would stay ignored across exec, so all of them go back to their default
  // action.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so rc is what strerror needs.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  return pid;
}

}  // namespace

ServerProcess::ServerProcess(ProcessOptions options) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy dup2 makes on
  // descriptor 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    pid_ = spawn(options.args, options, -1, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or the reader would never see end of file. The
  // thread takes over the read end and closes it.
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

ServerProcess::~ServerProcess() {
  // With no status the child has not been reaped, so pid_ still names it. The kill precedes the
  // join because the reader stops only when the pipe ends.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::read_loop(int fd) {
  char buffer[4096];
  for (;;) {
    // Reads without holding the lock, so other threads can copy output_ while this one waits for
    // data.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void ServerProcess::signal(int number) const { ::kill(pid_, number); }

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls get the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      // Standard error closes with the process; wait for the reader to see everything.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    // Checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::vector<std::string> ServerProcess::lines() const {
  std::vector<std::string> out;
  std::istringstream in(stderr_text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<nlohmann::ordered_json> ServerProcess::events() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : lines()) {
    if (line.empty() || line.front() != '{') continue;
    // With exceptions off, bad JSON comes back as a discarded value. A log line that is only half
    // written is skipped here and found by a later call.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) out.push_back(std::move(parsed));
  }
  return out;
}

std::optional<nlohmann::ordered_json> ServerProcess::wait_for_event(
    const std::string& message, std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool ended;
    {
      std::lock_guard lock(mutex_);
      // Sampled before the events are read: if the output had already ended, the list below is
      // complete and giving up is right. Sampled afterwards, a last event could slip in between
      // and be missed.
      ended = eof_;
    }
    auto all = events();
    // Counts JSON events, not lines. With three events already logged, from = 3 looks only at what
    // comes next.
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].value("message", "") == message) return all[i];
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Short waits: output that arrives between the check and the wait is seen on the next turn.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 50ms);
  }
}

std::size_t ServerProcess::count_events(const std::string& message) const {
  std::size_t n = 0;
  for (const auto& event : events()) n += event.value("message", "") == message ? 1 : 0;
  return n;
}

CommandResult run_server_command(const std::filesystem::path& binary,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, std::chrono::seconds timeout) {
  // Both outputs go to files, so a chatty child never blocks on a full pipe.
  char out_name[] = "/tmp/vorn-cmd-out-XXXXXX";
  char err_name[] = "/tmp/vorn-cmd-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  ProcessOptions options;
  options.binary = binary;
  options.cwd = cwd;
  const pid_t pid = spawn(args, options, out_fd, err_fd);
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.status = decode_status(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // A child that ran out of time keeps the default status of -1, and what it wrote so far is
      // still returned.
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The child's writes moved the file offset it shares with this descriptor, so reading has to
  // start with a seek to the beginning.
  auto slurp = [](int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  result.out = slurp(out_fd);
  result.err = slurp(err_fd);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}

// Gives 0 when lstat fails. The mask drops the file type: 0100644 becomes 0644.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace vorn::server::testing
