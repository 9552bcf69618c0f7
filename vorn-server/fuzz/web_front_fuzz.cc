// Fuzzes one client of the web front as a stranger on the internet reaches it: the input is
// all the client writes on one loopback connection before it stops writing (one request or
// several, pipelined), served by the real listener with the bootstrap document, the Pkarr
// relay over a store of its own and the embedded relay behind the admission policy. Whatever
// the bytes, the front answers with well-formed responses, never an internal error, ends the
// connection once the client is done, keeps listening and never stops the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/relay/server.h"
#include "platform/runtime/runtime.h"
#include "vorn/server/admission.h"
#include "vorn/server/bootstrap.h"
#include "vorn/server/http.h"
#include "vorn/server/stable.h"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace runtime = platform::runtime;
namespace server = vorn::server;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "web front: %s\n", what);
  std::abort();
}

// Everything a front needs, started once and kept for the whole run.
struct Front {
  Front() {
    auto rt = runtime::Runtime::create(runtime::RuntimeOptions{2, 2});
    if (!rt) fail("no runtime");
    runtime_ = std::move(*rt);
    auto executor = runtime_->executor();

    char pattern[] = "/tmp/vorn-web-front-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("no temporary directory");
    server::PkarrConfig pkarr;
    pkarr.store = std::filesystem::path(pattern) / "pkarr.mdb";
    pkarr.capacity = 64;
    pkarr.retention_seconds = 3600;
    pkarr.requests_per_second = 1000000;
    pkarr.max_in_flight = 16;
    auto store = server::open_pkarr_store(pkarr);
    if (!store) fail("no Pkarr store");

    server::BootstrapDocument document;
    document.coordinator.endpoint_id = std::string(64, 'a');
    document.coordinator.control_udp_port = 4433;
    auto [bootstrap_sender, bootstrap] =
        runtime::make_watch<std::optional<server::BootstrapDocument>>(document);
    auto [relay_sender, relay_service] =
        runtime::make_watch<std::shared_ptr<server::RelayHttpService>>(nullptr);
    bootstrap_sender_.emplace(std::move(bootstrap_sender));
    relay_sender_.emplace(std::move(relay_sender));

    server::EndpointId coordinator{};
    coordinator.fill(0xcc);
    admission_ = server::Admission::create(coordinator, 16);
    platform::relay::ServerConfig relay_config;
    relay_config.policy = admission_;
    auto relay = platform::relay::Server::spawn(executor, std::move(relay_config));
    if (!relay) fail("no relay");
    relay_ = std::move(*relay);
    relay_sender_->send(server::relay_http_service(relay_->http_service()));

    state_ = std::make_shared<server::HttpState>(
        server::HttpState{bootstrap, relay_service, storage_failure_, web_stop_, nullptr});
    state_->pkarr = std::make_shared<server::PkarrRelay>(*store, pkarr);

    asio::ip::tcp::acceptor acceptor(executor);
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(asio::make_strand(executor),
                   server::run_http_listener(std::move(acceptor), std::nullopt, state_, admission_,
                                             web_stop_, web_task_, 64),
                   [this](std::exception_ptr, auto) { listener_ended_ = true; });
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<server::BootstrapSender> bootstrap_sender_;
  std::optional<runtime::WatchSender<std::shared_ptr<server::RelayHttpService>>> relay_sender_;
  std::shared_ptr<server::Admission> admission_;
  std::shared_ptr<platform::relay::Server> relay_;
  std::shared_ptr<server::HttpState> state_;
  runtime::CancellationToken storage_failure_;
  runtime::CancellationToken web_stop_;
  runtime::CancellationToken web_task_;
  std::uint16_t port_ = 0;
  std::atomic<bool> listener_ended_{false};
};

struct Received {
  std::string bytes;
  bool reset = false;  // the front closed with input unread: what it wrote last may be lost
};

// Writes `input`, stops writing, and reads everything until the front closes. Nothing when the
// front was not reached.
std::optional<Received> exchange(std::uint16_t port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return std::nullopt;
  }
  Received received;
  std::size_t sent = 0;
  bool writing = true;
  // A front that neither reads nor answers a client that is done must still let it go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("a client that was done was kept waiting");
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail("poll failed");
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[16384];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        received.reset = n < 0;
        break;
      }
    }
  }
  ::close(fd);
  return received;
}

// The methods of the requests in `input`, read the way the front reads them, as far as they
// read.
std::vector<beast_http::verb> request_methods(std::string_view input) {
  std::vector<beast_http::verb> methods;
  while (!input.empty()) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(server::kMaxHeaderBytes);
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
    if (ec || !parser.is_header_done()) break;
    methods.push_back(parser.get().method());
    if (!parser.is_done()) break;
    input.remove_prefix(used);
  }
  return methods;
}

// The responses in `output`: each well-formed, none an internal error; after a 101 the rest
// belongs to the relay.
void check_responses(const Received& received, std::string_view input) {
  std::string_view output = received.bytes;
  const auto methods = request_methods(input);
  std::size_t answered = 0;
  while (!output.empty()) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.eager(true);
    // A HEAD answer has no body; past the requests this target could read, stop checking.
    if (answered >= methods.size()) return;
    if (methods[answered] == beast_http::verb::head) parser.skip(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(output.data(), output.size()), ec);
    if (ec == beast_http::error::need_more || (!ec && !parser.is_done())) {
      if (received.reset) return;
      fail("a response was cut short");
    }
    if (ec) fail("a response that does not read");
    const auto& response = parser.get();
    if (response.result() == beast_http::status::internal_server_error) {
      fail("an internal error was answered");
    }
    if (response.result() == beast_http::status::switching_protocols) return;
    output.remove_prefix(used);
    // "100 Continue" comes before the answer to the same request.
    if (response.result() != beast_http::status::continue_) ++answered;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Front* front = new Front();  // lives for the whole run
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto output = exchange(front->port_, input);
  if (front->listener_ended_) fail("the listener ended");
  if (front->storage_failure_.is_cancelled()) fail("a request stopped the server");
  if (output) check_responses(*output, input);
  return 0;
}
