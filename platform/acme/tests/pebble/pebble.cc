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

void wait_until_accepting(std::uint16_t port, pid_t pid, const std::filesystem::path& log) {
  for (int i = 0; i < 500; ++i) {
    if (accepts(port)) return;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  throw std::runtime_error("test server did not start: " + text);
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

  std::uint16_t dns_port = free_port();
  std::uint16_t dns_management = free_port();
  port_ = options.port != 0 ? options.port : free_port();
  management_port_ = options.management_port != 0 ? options.management_port : free_port();
  std::string config = R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(port_) +
                       R"(","managementListenAddress":"127.0.0.1:)" +
                       std::to_string(management_port_) + R"(","certificate":")" +
                       cert_file.string() + R"(","privateKey":")" + key_file.string() +
                       R"(","httpPort":)" + std::to_string(free_port()) + R"(,"tlsPort":)" +
                       std::to_string(options.tls_port) +
                       R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  auto config_file = dir / "pebble.json";
  write_file_atomically(config_file, config);

  auto dns_log = dir / "challtestsrv.log";
  dns_ = spawn({"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "", "-https01", "",
                "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(dns_management)},
               {}, dns_log);
  try {
    wait_until_accepting(dns_management, dns_, dns_log);
  } catch (...) {
    stop(dns_);
    throw;
  }

  options.environment.emplace_back("PEBBLE_VA_NOSLEEP", "1");
  auto log = dir / "pebble.log";
  try {
    pebble_ = spawn({"/usr/bin/pebble", "-config", config_file.string(), "-dnsserver",
                     "127.0.0.1:" + std::to_string(dns_port)},
                    options.environment, log);
    wait_until_accepting(port_, pebble_, log);
  } catch (...) {
    stop(pebble_);
    stop(dns_);
    throw;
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
