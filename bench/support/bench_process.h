// Process plumbing for the benchmark programs: a child process on two pipes, blocking pipe
// reads and writes of plain structs, processor time, resident memory, the kernel's count of
// datagrams dropped at a process's full UDP receive buffers, and settings from the environment.
// Fork the child before the parent starts any thread: a forked child has only the one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/cpus.h"

namespace bench {

// The child's end sees the parent's commands on `from_parent` and answers on `to_parent`.
struct ChildPipes {
  int to_parent = -1;
  int from_parent = -1;
};

// A forked child running `body`, whose return value is its exit status.
class ChildProcess {
 public:
  static ChildProcess start(const std::function<int(ChildPipes)>& body);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // closes the pipes (the child sees the end) and waits for it

  pid_t pid() const { return pid_; }
  bool ok() const { return pid_ > 0; }
  bool send(const void* data, std::size_t size) const;
  bool receive(void* data, std::size_t size) const;
  template <typename T>
  bool send(const T& value) const {
    return send(&value, sizeof value);
  }
  template <typename T>
  bool receive(T& value) const {
    return receive(&value, sizeof value);
  }

 private:
  ChildProcess(pid_t pid, int to_child, int from_child)
      : pid_(pid), to_child_(to_child), from_child_(from_child) {}
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

bool read_all(int fd, void* data, std::size_t size);
bool write_all(int fd, const void* data, std::size_t size);

// User plus system time of this whole process, in seconds.
double process_cpu_seconds();
// This process's resident set.
long resident_kib();
// Datagrams the kernel dropped because a receive buffer of one of `pid`'s UDP sockets (IPv4
// and IPv6) was full, summed over those sockets, since each was made.
std::uint64_t udp_receive_drops(pid_t pid);

// Processor time of each thread of `pid` (from /proc/<pid>/task/*/stat), in seconds.
struct ThreadCpu {
  int tid = 0;
  std::string name;
  double seconds = 0;
};
std::vector<ThreadCpu> thread_cpu(pid_t pid);

// The CPUs this process may run on.
using platform::testing::allowed_cpus;
// A CPU list as the kernel writes them ("0-3,6"); nothing when the text is not one.
std::vector<int> parse_cpu_list(const std::string& text);
std::string cpu_list_text(const std::vector<int>& cpus);
// Limits the calling thread (and the threads and children it makes later) to `cpus`.
bool pin_to_cpus(const std::vector<int>& cpus);

// One socket per simulated peer: lifts the soft limit on open files to the hard one.
void raise_open_file_limit();
// An unsigned number from the environment, or `fallback` when unset.
unsigned env_unsigned(const char* name, unsigned fallback);

}  // namespace bench
