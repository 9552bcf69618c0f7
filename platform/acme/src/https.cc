/*
 * Sends one request over a new TLS connection and returns the status, headers and body. The
 * constructor prepares the TLS context that each send() uses; send() then parses the URL,
 * resolves, connects, shakes hands, writes and reads in that order. Each network step puts its
 * error in `ec`, and the first failure ends the call with a text naming the URL and the step. An
 * HTTP error status is not a failure here: a 404 comes back as a response for the caller to judge.
 */
#include "https.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>

#include "platform/url/url.h"

namespace platform::acme {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Certificates and ACME documents are small; anything larger is not an ACME server.
constexpr std::size_t body_limit = 1 << 20;

std::string lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string failed(const std::string& url, const std::string& what,
                   const boost::system::error_code& ec) {
  return "request to " + url + " failed: " + what + ": " + ec.message();
}

}  // namespace

// The map holds lower-case names, so "retry-after" can match and "Retry-After" cannot.
std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

HttpsClient::HttpsClient(std::chrono::steady_clock::duration timeout)
    : context_(asio::ssl::context::tls_client), timeout_(timeout) {
  context_.set_default_verify_paths();
  // Without verify_peer the handshake would go through even when the server's chain does not
  // verify.
  context_.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
}

asio::awaitable<tl::expected<HttpResponse, std::string>> HttpsClient::send(
    const HttpRequest& request) {
  auto url = url::Url::parse(request.url);
  if (!url || url->scheme() != "https" || url->host().empty()) {
    co_return tl::unexpected("not an https URL: " + request.url);
  }
  std::string host = url->host();
  // An IPv6 host has brackets in a URL, but the resolver and the certificate check need the bare
  // address: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = std::to_string(url->port_or_known_default().value_or(443));
  std::string target = url->path();
  if (url->query()) target += "?" + *url->query();

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(executor);
  auto endpoints =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(failed(request.url, "resolving", ec));

  beast::ssl_stream<beast::tcp_stream> stream(executor, context_);
  // Server name indication carries DNS names only, so it is left out for IP addresses.
  if (url->host_kind() == url::HostKind::Domain &&
      !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return tl::unexpected("request to " + request.url + " failed: server name refused");
  }
  // Chain verification alone would accept a valid certificate of some other host; this ties it to
  // `host`, and must be set before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  // One deadline for connecting, handshake, writing and reading together, as it is not renewed
  // between them. With 30 seconds, a connect that takes 10 leaves 20 for the rest.
  beast::get_lowest_layer(stream).expires_after(timeout_);
  co_await beast::get_lowest_layer(stream).async_connect(
      endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(failed(request.url, "connecting", ec));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(failed(request.url, "TLS handshake", ec));

  http::request<http::string_body> out;
  out.method_string(request.method);
  out.target(target);
  out.version(11);
  // Uses the URL's own host, brackets included, and adds the port only when the URL gives one.
  out.set(http::field::host, url->port() ? url->host() + ":" + port : url->host());
  out.set(http::field::user_agent, "vorn-acme");
  out.set(http::field::connection, "close");
  if (!request.accept.empty()) out.set(http::field::accept, request.accept);
  if (!request.content_type.empty()) out.set(http::field::content_type, request.content_type);
  out.body() = request.body;
  // Derives Content-Length from the body, so it must come after the body is set.
  out.prepare_payload();
  co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(failed(request.url, "writing", ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 1,048,576 bytes makes the read fail instead of filling memory.
  parser.body_limit(body_limit);
  // A HEAD response may announce a length yet has no body; without this the parser would wait for
  // one.
  parser.skip(request.method == "HEAD");
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(failed(request.url, "reading", ec));

  HttpResponse response;
  const auto& in = parser.get();
  response.status = in.result_int();
  for (const auto& field : in) {
    // When a header is repeated, the last value replaces the earlier ones.
    response.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  response.body = in.body();
  // The peer closes after "connection: close"; its TLS goodbye is not waited for.
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return response;
}

}  // namespace platform::acme
