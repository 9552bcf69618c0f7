#include "platform/acme/testing/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "cache.h"
#include "pki.h"

extern char** environ;

namespace platform::acme::testing {
namespace {

using namespace std::chrono_literals;

int loopback_socket(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& extra,
            const std::filesystem::path& log) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string read_log(const std::filesystem::path& log) {
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the server at `*pid` came up on `port`. A port picked free may be taken by another
// process before the server binds it: then the port accepts, but for that other process, and
// the server exits on its bind. So the server must have logged `ready` (its line just before
// it binds the port) and still run a little later. A server that exited is reaped and `*pid`
// cleared.
bool came_up(std::uint16_t port, pid_t* pid, const std::filesystem::path& log,
             std::string_view ready) {
  const auto exited = [&] {
    if (::waitpid(*pid, nullptr, WNOHANG) != *pid) return false;
    *pid = -1;
    return true;
  };
  for (int i = 0; i < 500; ++i) {
    if (exited()) return false;
    if (read_log(log).find(ready) != std::string::npos && accepts(port)) {
      std::this_thread::sleep_for(200ms);
      return !exited();
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

std::uint16_t free_port() {
  for (int i = 0; i < 50; ++i) {
    int tcp = loopback_socket(SOCK_STREAM, 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &size);
    std::uint16_t port = ntohs(address.sin_port);
    int udp = loopback_socket(SOCK_DGRAM, port);
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
      return port;
    }
  }
  throw std::runtime_error("no free loopback port");
}

void use_short_waits(AcmeConfig& config) {
  config.longest_sleep = 50ms;
  config.first_retry = 50ms;
  config.last_retry = 200ms;
  config.poll_interval = 20ms;
  config.longest_poll_wait = 1s;
  config.request_timeout = 10s;
}

Pebble::Pebble(const std::filesystem::path& dir, PebbleOptions options) : dir_(dir) {
  // pebble's HTTPS listener needs a certificate for 127.0.0.1; the client trusts it through
  // SSL_CERT_FILE, as an operator would point it at a private CA.
  // A restart in the same directory keeps it, as a real server keeps its certificate.
  auto cert_file = dir / "pebble-listener.pem";
  auto key_file = dir / "pebble-listener.key";
  if (!std::filesystem::exists(cert_file)) {
    auto key = pki::generate_p256();
    auto cert = pki::make_self_signed(key->get(), "IP:127.0.0.1", {}, -1h, 24h);
    if (!cert) throw std::runtime_error(cert.error());
    write_file_atomically(cert_file, pki::certificate_pem(cert->get()));
    write_file_atomically(key_file, pki::private_key_pem(key->get()).expose());
  }
  ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);

  // Ports this fixture picks are picked again when another process took one first; ports the
  // caller names (a restart at the same address) are tried once.
  const bool own_ports = options.port == 0 && options.management_port == 0;
  constexpr int kAttempts = 5;
  auto dns_log = dir / "challtestsrv.log";
  std::uint16_t dns_port = 0;
  for (int attempt = 1;; ++attempt) {
    dns_port = free_port();
    const std::uint16_t dns_management = free_port();
    dns_ = spawn({"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                  "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "", "-https01", "",
                  "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dns_management)},
                 {}, dns_log);
    if (came_up(dns_management, &dns_, dns_log, "Starting management server")) break;
    stop(dns_);
    if (attempt == kAttempts) {
      throw std::runtime_error("test server did not start: " + read_log(dns_log));
    }
  }

  options.environment.emplace_back("PEBBLE_VA_NOSLEEP", "1");
  auto config_file = dir / "pebble.json";
  auto log = dir / "pebble.log";
  for (int attempt = 1;; ++attempt) {
    port_ = options.port != 0 ? options.port : free_port();
    management_port_ = options.management_port != 0 ? options.management_port : free_port();
    std::string config = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(port_) +
                         R"(","managementListenAddress":"127.0.0.1:)" +
                         std::to_string(management_port_) + R"(","certificate":")" +
                         cert_file.string() + R"(","privateKey":")" + key_file.string() +
                         R"(","httpPort":)" + std::to_string(free_port()) + R"(,"tlsPort":)" +
                         std::to_string(options.tls_port) +
                         R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    write_file_atomically(config_file, config);
    pebble_ = spawn({"/usr/bin/pebble", "-config", config_file.string(), "-dnsserver",
                     "127.0.0.1:" + std::to_string(dns_port)},
                    options.environment, log);
    // The ACME listener is bound last: once it is pebble's, the management one is too.
    if (came_up(port_, &pebble_, log, "ACME directory available") && accepts(management_port_)) {
      break;
    }
    stop(pebble_);
    if (!own_ports || attempt == kAttempts) {
      stop(dns_);
      throw std::runtime_error("test server did not start: " + read_log(log));
    }
  }
}

Pebble::~Pebble() {
  stop(pebble_);
  stop(dns_);
}

std::string Pebble::directory_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
}

std::string Pebble::root_url() const {
  return "https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0";
}

}  // namespace platform::acme::testing
