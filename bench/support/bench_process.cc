/*
 * Forks a child joined to its parent by two pipes and reads process figures from the kernel.
 * Messages in both directions go through read_all and write_all, which loop until the whole buffer
 * has moved. Drop counts come from joining two sources: the socket inodes in a process's fd folder
 * select the lines of the kernel's UDP tables. CPU lists are parsed from text, turned back into
 * text, and applied to the calling thread. Failures come back as values such as false, zero, an
 * empty container or a child that is not ok().
 */
#include "bench_process.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

namespace bench {

// Both pipes exist before the fork so that each side inherits them. On failure the descriptors
// already opened are closed and the returned object has ok() false.
ChildProcess ChildProcess::start(const std::function<int(ChildPipes)>& body) {
  int to_parent[2];
  int to_child[2];
  if (::pipe(to_parent) != 0) return ChildProcess(-1, -1, -1);
  if (::pipe(to_child) != 0) {
    ::close(to_parent[0]);
    ::close(to_parent[1]);
    return ChildProcess(-1, -1, -1);
  }
  const pid_t pid = ::fork();
  // Each side closes the two ends it does not use: a reader sees the end of a pipe only when every
  // copy of its write end is closed.
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // _Exit skips exit handlers and stdio flushing, so output the parent had buffered before the
    // fork is not written a second time.
    std::_Exit(body(ChildPipes{to_parent[1], to_child[0]}));
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  if (pid < 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    return ChildProcess(-1, -1, -1);
  }
  return ChildProcess(pid, to_child[1], to_parent[0]);
}

// The source is left with -1 everywhere, so its destructor neither closes the pipes nor waits for
// the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_child_(std::exchange(other.to_child_, -1)),
      from_child_(std::exchange(other.from_child_, -1)) {}

ChildProcess::~ChildProcess() {
  // The order matters: closing the command pipe lets a child blocked on a read finish, and only
  // then is it waited for. The answer pipe stays open meanwhile, so a last write by the child does
  // not hit a closed pipe.
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (from_child_ >= 0) ::close(from_child_);
}

bool ChildProcess::send(const void* data, std::size_t size) const {
  return write_all(to_child_, data, size);
}

bool ChildProcess::receive(void* data, std::size_t size) const {
  return read_all(from_child_, data, size);
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // A pipe may deliver less than asked: 100 bytes arriving as 60 and 40 take two turns, with
    // size going 100, 40, 0. An end or error midway returns false with the buffer partly filled.
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Skips the rest of the line, so the next word read is again a key.
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

namespace {

// The inodes of the sockets `pid` holds open ("socket:[inode]" links in its fd folder).
std::unordered_set<std::string> socket_inodes(pid_t pid) {
  std::unordered_set<std::string> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminator, so the text is built from the returned length. A longer target
    // is cut, loses its closing bracket and fails the test below.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (text.starts_with("socket:[") && text.ends_with("]")) {
      // "socket:[12345]" has 14 characters; dropping 8 in front and 1 behind leaves substr(8, 5),
      // "12345".
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  ::closedir(dir);
  return inodes;
}

// Sums the drops column of the table's lines whose inode is one of `inodes`. A line reads:
// sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops.
std::uint64_t table_drops(const char* table, const std::unordered_set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  std::uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field[13];
    int count = 0;
    while (count < 13 && fields >> field[count]) ++count;
    // Counting from 0, the inode is field 9 and the drops field 12. Shorter lines are skipped.
    if (count < 13 || !inodes.contains(field[9])) continue;
    drops += std::strtoull(field[12].c_str(), nullptr, 10);
  }
  return drops;
}

}  // namespace

std::uint64_t udp_receive_drops(pid_t pid) {
  // /proc/net shows the caller's network namespace, so `pid` must share it for its sockets to be
  // found.
  const auto inodes = socket_inodes(pid);
  return table_drops("/proc/net/udp", inodes) + table_drops("/proc/net/udp6", inodes);
}

void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // Raising the soft limit up to the hard one needs no privilege.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

unsigned env_unsigned(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  // An empty variable counts as unset, while "0" is returned as 0.
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

std::vector<ThreadCpu> thread_cpu(pid_t pid) {
  std::vector<ThreadCpu> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return threads;
  // The kernel reports these times in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(folder + "/" + entry->d_name + "/stat");
    std::string line;
    // A thread may end between the listing and this read; it is then left out.
    if (!std::getline(in, line)) continue;
    // "tid (name) state ...": the name may hold spaces and parentheses, so it ends at the last
    // ')'; utime and stime are the 12th and 13th fields after it.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // Skipping ") " makes the state field index 0, so utime and stime are at 11 and 12.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11 || i == 12) ticks += std::strtod(field.c_str(), nullptr);
    }
    threads.push_back(
        ThreadCpu{std::atoi(entry->d_name), line.substr(open + 1, close - open - 1), ticks / tick});
  }
  ::closedir(dir);
  return threads;
}

std::vector<int> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    char* end = nullptr;
    const long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (dash != std::string::npos) last = std::strtol(part.c_str() + dash + 1, &end, 10);
    // One bad part rejects the whole list. The empty test is needed because strtol would read an
    // empty part as CPU 0, and the CPU_SETSIZE bound keeps each number within the set that
    // pin_to_cpus fills.
    if (part.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
      return {};
    }
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

// Each turn finds the longest run from i to j: {0,1,2,3,6} gives "0-3", then ",6". Only neighbours
// are compared, so the input should be ascending.
std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text.push_back(',');
    text.append(std::to_string(cpus[i]));
    if (j > i) {
      text.push_back('-');
      text.append(std::to_string(cpus[j]));
    }
    i = j + 1;
  }
  return text;
}

bool pin_to_cpus(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  // An empty list returns false without changing the affinity.
  return !cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace bench
