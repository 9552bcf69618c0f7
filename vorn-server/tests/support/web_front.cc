/*
 * Runs the server's HTTP side inside the test process and provides clients to talk to it. The
 * WebFront constructor turns a settings text into certificates, stores and a bound listener, then
 * spawns the listener and the background tasks on its own runtime. Tests feed it through two watch
 * channels and a locked address record, which the running tasks read. stop() cancels the tasks and
 * waits for them, and the destructor calls it. curl() makes whole requests through the command
 * line tool, while RawClient sends bytes as given and observes when the connection closes.
 */
#include "support/web_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/hex.h"

namespace vorn::server::testing {
namespace {

namespace asio = boost::asio;
namespace runtime = platform::runtime;

std::filesystem::path resolve(const std::filesystem::path& base, const std::filesystem::path& p) {
  return p.is_absolute() ? p : base / p;
}

// Makes one shell word of any text, since the commands here go through std::system. A single quote
// has to leave the quoted part and come back: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that can't be opened reads as empty, which curl() relies on when no answer came.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives -1 when the shell did not exit normally, which no real exit code can equal.
int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a task on a strand of its own and fulfils `done` when it ends, even by an exception,
// which is dropped. The variadic handler fits tasks with and without a result.
template <class T>
void spawn_into(asio::any_io_executor executor, asio::awaitable<T> task,
                std::shared_ptr<std::promise<void>> done) {
  asio::co_spawn(asio::make_strand(executor), std::move(task),
                 [done](std::exception_ptr, auto...) { done->set_value(); });
}

}  // namespace

// What stop() waits on. It is held by shared_ptr because the listener's completion handler keeps a
// copy.
struct WebFront::Running {
  std::promise<tl::expected<void, std::string>> listener;
  std::vector<std::shared_ptr<std::promise<void>>> others;
  // Shared, because publisher_ended() may wait on it several times before stop() does.
  std::shared_future<void> publisher;  // valid with the publisher
};

WebFront::WebFront(std::string_view server_table, const std::filesystem::path& directory)
    : WebFront(server_table, directory, Options{}) {}

WebFront::WebFront(std::string_view server_table, const std::filesystem::path& directory,
                   Options options) {
  // The `rooms` line is added here, so server_table should start with its [server] header.
  auto parsed = parse_config("rooms = \"managed\"\n" + std::string(server_table));
  if (!parsed) throw std::runtime_error("settings: " + parsed.error().message());
  if (!parsed->server) throw std::runtime_error("settings: no [server] table");
  ServerSettings server = std::move(*parsed->server);
  auto origin = server.origin_url();
  if (!origin) throw std::runtime_error("origin: " + origin.error().message());
  origin_ = origin->text();
  auto services = server.advertised_services();
  if (!services) throw std::runtime_error("services: " + services.error().message());
  template_.coordinator.endpoint_id = std::string(64, 'a');
  template_.coordinator.control_udp_port = server.coordinator.public_port;
  template_.network = std::move(*services);

  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{2, 4});
  if (!rt) throw std::runtime_error(rt.error().message());
  runtime_ = std::move(*rt);
  auto executor = runtime_->executor();

  // The senders stay in this object and the receivers go to HttpState. Both values start empty, so
  // a test can see how the server answers before publish() or set_relay_service() is called.
  auto [bootstrap_sender, bootstrap_receiver] =
      runtime::make_watch<std::optional<BootstrapDocument>>(std::nullopt);
  auto [relay_sender, relay_receiver] =
      runtime::make_watch<std::shared_ptr<RelayHttpService>>(nullptr);
  bootstrap_.emplace(std::move(bootstrap_sender));
  relay_.emplace(std::move(relay_sender));

  auto state = std::make_shared<HttpState>(
      HttpState{bootstrap_receiver, relay_receiver, storage_failure_, web_stop_, nullptr});
  if (server.pkarr) {
    // Works on a copy, because the store path is rewritten against the directory.
    PkarrConfig pkarr = *server.pkarr;
    pkarr.store = resolve(directory, pkarr.store);
    auto store = open_pkarr_store(pkarr, options.pkarr_clock);
    if (!store) throw std::runtime_error("pkarr: " + store.error().message());
    state->pkarr = std::make_shared<PkarrRelay>(*store, pkarr, options.pkarr_body_timeout);
  }
  // Stays empty unless https_bind is set. Certificates alone do not turn on HTTPS, and url() then
  // gives http addresses.
  std::optional<TlsSettings> tls;
  std::optional<Manual> manual = server.certificates.manual;
  if (manual) {
    manual->cert = resolve(directory, manual->cert);
    manual->key = resolve(directory, manual->key);
    auto loaded = load_certificate_files(*manual);
    if (!loaded) throw std::runtime_error("certificates: " + loaded.error().message());
    // One resolver is shared by the TLS settings and the reload task started at the end.
    resolver_ = std::make_shared<ManualResolver>(*loaded);
    if (server.https_bind) tls = build_tls_settings(resolver_, options.acme);
  }
  std::shared_ptr<AcmeEventStream> acme_events;
  if (server.certificates.acme) {
    Acme acme = *server.certificates.acme;
    acme.cache = resolve(directory, acme.cache);
    auto created = create_acme_cache(acme.cache);
    if (!created) throw std::runtime_error("ACME cache: " + created.error().message());
    auto config = acme_client_config(acme, certificate_host(*origin),
                                     runtime_->blocking_pool().get_executor());
    // The test's last chance to adjust the configuration, as the next step moves it into the
    // source.
    if (options.tune_acme) options.tune_acme(config);
    auto source = AcmeSource::create(std::move(config));
    if (!source) throw std::runtime_error("ACME: " + source.error().message());
    acme_events = source->start(asio::make_strand(executor), background_);
    if (server.https_bind) tls = build_tls_settings(source->resolver(), source->acceptor());
  }
  https_ = tls.has_value();

  EndpointId coordinator{};
  coordinator.fill(0xcc);
  admission_ = Admission::create(coordinator, server.relay ? server.relay->max_connections : 1);

  auto listen = server.stable_listener();
  if (!listen) throw std::runtime_error(listen.error().message());
  // Binds and listens before any task is spawned, so a client can connect as soon as the
  // constructor returns.
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint at(listen->ip, listen->port);
  acceptor.open(at.protocol());
  // Has to come between open and bind. It lets a new listener take a port that still has old
  // connections in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  // Read back from the socket, because a configured port of 0 makes the system choose one.
  port_ = acceptor.local_endpoint().port();

  running_ = std::make_shared<Running>();
  auto listener = run_http_listener(std::move(acceptor), tls, state, admission_, web_stop_,
                                    web_task_, server.max_connections, options.limits);
  asio::co_spawn(asio::make_strand(executor), std::move(listener),
                 [running = running_](std::exception_ptr error, auto result) {
                   // An exception becomes an ordinary error value, so the promise is fulfilled
                   // either way and stop() can't wait forever on a listener that threw.
                   if (error) result = tl::unexpected(std::string("listener threw"));
                   running->listener.set_value(std::move(result));
                 });
  if (options.run_publisher) {
    auto done = std::make_shared<std::promise<void>>();
    running_->publisher = done->get_future().share();
    // Called from the publisher task on a runtime thread, hence the lock. It captures `this`, so
    // the publisher must end before the object goes; stop() sees to that.
    AddressSource addresses = [this] {
      std::lock_guard lock(record_lock_);
      ++record_reads_;
      return record_;
    };
    spawn_into(executor,
               run_bootstrap_publisher(std::move(addresses), web_stop_, *bootstrap_, template_,
                                       origin_, options.private_relay_url, options.publish_period),
               done);
  }
  if (acme_events) {
    auto done = std::make_shared<std::promise<void>>();
    running_->others.push_back(done);
    spawn_into(executor, run_acme_events(acme_events, background_), done);
  }
  // Gets the copy of the settings with resolved paths, so it uses the same files that were loaded
  // above.
  if (manual && resolver_) {
    auto done = std::make_shared<std::promise<void>>();
    running_->others.push_back(done);
    spawn_into(executor, run_manual_certificate_reload(*manual, resolver_, background_), done);
  }
}

// Ends the tasks before the members they use are destroyed.
WebFront::~WebFront() { stop(); }

// Returns the listener's error, if it had one. Later calls skip the waiting and return the stored
// result, as a promise gives out its future only once.
std::optional<std::string> WebFront::stop() {
  if (!stopped_) {
    stopped_ = true;
    // All three cancellations come before the first wait; otherwise this could block on a task
    // that has not been told to end.
    web_stop_.cancel();
    web_task_.cancel();
    background_.cancel();
    auto result = running_->listener.get_future().get();
    if (!result) listener_error_ = result.error();
    for (auto& other : running_->others) other->get_future().get();
    if (running_->publisher.valid()) running_->publisher.get();
  }
  return listener_error_;
}

std::string WebFront::url(std::string_view path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Uses the same sender the publisher task is given, so with run_publisher on both write to one
// value.
void WebFront::publish(std::optional<BootstrapDocument> document) {
  publish_if_changed(*bootstrap_, std::move(document));
}

std::optional<BootstrapDocument> WebFront::published() const { return *bootstrap_->borrow(); }

void WebFront::set_address_record(platform::endpoint::AddressRecord record) {
  std::lock_guard lock(record_lock_);
  record_ = std::move(record);
}

// Grows by one with each read by the publisher, so a test can tell that the record was looked at
// again.
std::size_t WebFront::address_reads() const {
  std::lock_guard lock(record_lock_);
  return record_reads_;
}

// Without a publisher this is false at once, with no waiting. A zero timeout just asks for the
// current state.
bool WebFront::publisher_ended(std::chrono::milliseconds timeout) const {
  return running_->publisher.valid() &&
         running_->publisher.wait_for(timeout) == std::future_status::ready;
}

void WebFront::set_relay_service(std::shared_ptr<RelayHttpService> service) {
  relay_->send(std::move(service));
}

// Each call has its own temporary directory, with body, headers, status and error text in separate
// files. A failed transfer does not throw: look at exit_code.
CurlResult curl(const std::vector<std::string>& arguments) {
  char pattern[] = "/tmp/vorn-curl-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  // The body goes to a file, which leaves standard output to the status code alone.
  std::string command = "curl -s -S --max-time 20 -o " + shell_quote((dir / "body").string()) +
                        " -D " + shell_quote((dir / "headers").string()) + " -w '%{http_code}'";
  for (const std::string& argument : arguments) {
    command.push_back(' ');
    command.append(shell_quote(argument));
  }
  command += " > " + shell_quote((dir / "status").string()) + " 2> " +
             shell_quote((dir / "stderr").string());
  CurlResult result;
  result.exit_code = run_command(command);
  result.body = read_all(dir / "body");
  result.verbose = read_all(dir / "stderr");
  const std::string status = read_all(dir / "status");
  // curl prints 000 when it got no response, so this is 0 in that case too.
  result.status = status.empty() ? 0 : std::atoi(status.c_str());
  std::istringstream headers(read_all(dir / "headers"));
  std::string line;
  while (std::getline(headers, line)) {
    // getline removes the line feed but leaves the carriage return of the HTTP line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      // A 100 Continue comes before the real answer: keep only the last block.
      result.headers.clear();
      result.header_names.clear();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names ignore case, so tests look them up in lower case. The cast is needed because
    // tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // The list keeps order and repeats, while the map keeps the last value: two set-cookie headers
    // give two names and one entry.
    result.header_names.push_back(name);
    result.headers[name] = value;
  }
  std::filesystem::remove_all(dir);
  return result;
}

RawClient::RawClient(std::uint16_t port, std::string_view source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // inet_pton needs a terminated string, which a string_view does not promise, and returns 1
    // only for a valid address.
    if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind to the source address failed");
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Repeats because one call may take only part: if 4096 of 10000 bytes go out, 5904 remain. On an
// error it returns quietly, so the caller learns of a closed connection by reading.
void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Returns what arrived, whether the marker came, time ran out or the peer closed, so the caller
// has to check for the marker. Bytes received after it are included and won't be seen by a later
// read.
std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Searches the whole text each time, so a marker split between two reads is still found.
  while (received.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit. The time left is worked out on each
    // turn, so slow data can't extend the deadline.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// True once the peer closes or the connection fails, false when time runs out first. Data that
// arrives meanwhile is read off, and appended to `received` if given.
bool RawClient::closed_within(std::chrono::milliseconds timeout, std::string* received) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
    if (received) received->append(buffer, static_cast<std::size_t>(n));
  }
}

TestCertificate make_certificate(const std::filesystem::path& directory, std::string_view name,
                                 std::string_view common_name) {
  TestCertificate out{directory / (std::string(name) + ".crt"),
                      directory / (std::string(name) + ".key")};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
      shell_quote("/CN=" + std::string(common_name)) +
      " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout " +
      shell_quote(out.key.string()) + " -out " + shell_quote(out.cert.string()) +
      " > /dev/null 2>&1";
  if (run_command(command) != 0) throw std::runtime_error("openssl req failed");
  return out;
}

}  // namespace vorn::server::testing
