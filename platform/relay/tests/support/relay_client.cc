/*
 * Plays the client side of a relay connection, over plain TCP or TLS, for tests that need control
 * of each step. Connecting dials, optionally does the TLS handshake, and upgrades an HTTP request;
 * authentication then answers the relay's challenge with a signature, and from there on both sides
 * exchange frames. Incoming bytes collect in one frame reader and reads share one timer, so only
 * one read may run at a time. Most failures come back as values, while join throws. A separate
 * helper equips a TLS context with a self-signed certificate.
 */
#include "support/relay_client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "platform/relay/server.h"

namespace platform::relay::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes an operation return its error code as the first tuple element instead of throwing, so
// callers can unpack and test it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view message(ReadError error) {
  switch (error) {
    case ReadError::closed:
      return "closed";
    case ReadError::timed_out:
      return "timed out";
    case ReadError::bad_frame:
      return "bad frame";
  }
  return "?";
}

// The timer takes its executor from the socket in the initializer list, before the body moves the
// socket into one of the two streams. A null context selects the plain stream.
RelayTestClient::RelayTestClient(tcp::socket socket, std::unique_ptr<ssl::context> tls)
    : tls_context_(std::move(tls)), timer_(socket.get_executor()) {
  if (tls_context_) {
    tls_.emplace(std::move(socket), *tls_context_);
  } else {
    plain_.emplace(std::move(socket));
  }
}

// Under TLS this is the TCP socket below the session, so cancelling, options and closing act on
// the transport directly.
tcp::socket& RelayTestClient::socket() { return tls_ ? tls_->next_layer() : *plain_; }

// Runs a generic callable on whichever stream exists. It takes an lvalue because the callers pass
// coroutine lambdas, whose captures live in the lambda object and must outlast the await.
template <class Op>
auto RelayTestClient::with_stream(Op& op) {
  if (tls_) return op(*tls_);
  return op(*plain_);
}

asio::awaitable<tl::expected<std::unique_ptr<RelayTestClient>, std::string>>
RelayTestClient::connect(tcp::endpoint at, ClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // Binding and buffer size need an open socket, so it is opened by hand here; otherwise
  // async_connect opens it. The first error skips the remaining steps and is reported below.
  if (options.from || options.small_receive_buffer) {
    boost::system::error_code ec;
    socket.open(at.protocol(), ec);
    if (!ec && options.from) socket.bind(tcp::endpoint(*options.from, 0), ec);
    if (!ec && options.small_receive_buffer) {
      // Set before connecting, because TCP settles its window scaling during the handshake. A
      // small buffer fills soon when the test stops reading, which pushes back on the relay's
      // writes.
      socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    }
    if (ec) co_return tl::unexpected("socket set-up: " + ec.message());
  }
  auto [connect_error] = co_await socket.async_connect(at, kTuple);
  if (connect_error) co_return tl::unexpected("connect: " + connect_error.message());
  std::unique_ptr<ssl::context> context;
  if (options.tls) {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The relay's certificate is accepted unchecked, so self-signed ones work here.
    context->set_verify_mode(ssl::verify_none);
  }
  auto client = std::make_unique<RelayTestClient>(std::move(socket), std::move(context));
  // This URL becomes part of the signed message in authenticate. By default it follows from the
  // scheme and endpoint; an option can replace it to sign for a different one.
  client->dialled_ = options.dialled.value_or(served_url(options.tls ? "https" : "http", at));
  if (client->tls_) {
    auto [handshake_error] =
        co_await client->tls_->async_handshake(ssl::stream_base::client, kTuple);
    if (handshake_error) co_return tl::unexpected("TLS: " + handshake_error.message());
  }

  // 11 stands for HTTP/1.1, the version that has the Upgrade mechanism.
  http::request<http::empty_body> request(http::verb::get, kRelayPath, 11);
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, kUpgradeProtocol);
  // insert adds a line even when the name is already present, where set would replace it, so an
  // extra Host header is sent beside the first.
  for (const auto& [name, value] : options.extra_headers) request.insert(name, value);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  auto exchange = [&](auto& stream) -> asio::awaitable<void> {
    auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
    if (write_error) {
      ec = write_error;
      co_return;
    }
    auto [read_error, read] = co_await http::async_read(stream, buffer, response, kTuple);
    ec = read_error;
  };
  co_await client->with_stream(exchange);
  if (ec) co_return tl::unexpected("upgrade: " + ec.message());
  if (response.result() != http::status::switching_protocols) {
    co_return tl::unexpected("status " + std::to_string(response.result_int()) + ": " +
                             response.body());
  }
  // The HTTP read may take in more than the response. Bytes after the 101 header already belong to
  // the frame stream, perhaps the challenge itself, and would be lost unless handed to the reader.
  const std::string rest = boost::beast::buffers_to_string(buffer.data());
  client->reader_.append({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
  co_return client;
}

// Connects and authenticates in one step for tests that expect both to succeed; either failure
// throws with its message.
asio::awaitable<std::unique_ptr<RelayTestClient>> RelayTestClient::join(
    tcp::endpoint at, const crypto::Ed25519KeyPair& key, ClientOptions options) {
  auto client = co_await connect(at, std::move(options));
  if (!client) throw std::runtime_error(client.error());
  auto accepted = co_await (*client)->authenticate(key);
  if (!accepted) throw std::runtime_error(accepted.error());
  co_return std::move(*client);
}

asio::awaitable<tl::expected<Challenge, std::string>> RelayTestClient::read_challenge() {
  auto frame = co_await read();
  if (!frame) co_return tl::unexpected(std::string(message(frame.error())));
  if (frame->type != FrameType::server_challenge)
    co_return tl::unexpected(std::string("not a challenge"));
  auto challenge = parse_challenge(frame->payload);
  if (!challenge) co_return tl::unexpected(std::string("malformed challenge"));
  co_return *challenge;
}

asio::awaitable<tl::expected<void, std::string>> RelayTestClient::authenticate(
    const crypto::Ed25519KeyPair& key) {
  auto challenge = co_await read_challenge();
  if (!challenge) co_return tl::unexpected(challenge.error());
  // The challenge has to be read first, since its nonce is signed together with the dialled URL.
  // The proof frame carries the public key followed by the signature.
  const auto signature = key.sign(auth_message(dialled_, challenge->nonce));
  if (!co_await send(FrameType::client_auth, key.public_key(), signature)) {
    co_return tl::unexpected(std::string("sending the key proof failed"));
  }
  auto verdict = co_await read();
  if (!verdict) co_return tl::unexpected(std::string(message(verdict.error())));
  // A refusal is returned as an error holding the relay's own text, which lets a test check the
  // reason.
  if (verdict->type == FrameType::server_refused) co_return tl::unexpected(verdict->text());
  if (verdict->type != FrameType::server_accepted)
    co_return tl::unexpected(std::string("unexpected frame"));
  co_return tl::expected<void, std::string>{};
}

// Head and body together form one payload, such as a destination key followed by a datagram. The
// encoded bytes stay in this coroutine's frame until the write is done.
asio::awaitable<bool> RelayTestClient::send(FrameType type, std::span<const std::uint8_t> head,
                                            std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> bytes;
  append_frame(bytes, type, head, body);
  co_return co_await send_raw(bytes);
}

// Writes the bytes as they are, so a test can send several frames at once or malformed ones. The
// caller keeps them alive until completion; false can mean that a part was already sent.
asio::awaitable<bool> RelayTestClient::send_raw(std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  auto write = [&](auto& stream) -> asio::awaitable<void> {
    auto [error, n] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
    ec = error;
  };
  co_await with_stream(write);
  co_return !ec;
}

asio::awaitable<bool> RelayTestClient::send_packet(const Key& to,
                                                   std::span<const std::uint8_t> datagram) {
  co_return co_await send(FrameType::send_packet, to, datagram);
}

asio::awaitable<tl::expected<OwnedFrame, ReadError>> RelayTestClient::read(
    std::chrono::milliseconds timeout, bool pings) {
  // One deadline covers the whole call, so an answered Ping doesn't extend it: with 10 s allowed
  // and a Ping after 4 s, the next wait gets 6 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Frames already buffered are delivered before the clock is looked at, so even a zero timeout
    // can return one.
    auto next = reader_.next();
    if (!next) co_return tl::unexpected(ReadError::bad_frame);
    if (*next) {
      OwnedFrame frame{(*next)->type, {(*next)->payload.begin(), (*next)->payload.end()}};
      // Unless the caller asked to see Pings, each is answered with its own payload and skipped,
      // which means a read may also write.
      if (frame.type == FrameType::ping && !pings) {
        co_await send(FrameType::pong, frame.payload);
        continue;
      }
      co_return frame;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return tl::unexpected(ReadError::timed_out);
    bool expired = false;
    timer_.expires_at(deadline);
    // A read has no timeout of its own, so the timer cancels the socket at the deadline. The flag
    // tells that cancellation apart from a connection that ended.
    timer_.async_wait([this, &expired](boost::system::error_code ec) {
      if (ec) return;
      expired = true;
      boost::system::error_code ignored;
      socket().cancel(ignored);
    });
    boost::system::error_code ec;
    std::size_t n = 0;
    auto room = reader_.prepare(65536);
    auto read_some = [&](auto& stream) -> asio::awaitable<void> {
      auto [error, got] =
          co_await stream.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      ec = error;
      n = got;
    };
    co_await with_stream(read_some);
    timer_.cancel();
    // Committing comes before the error checks, so bytes that did arrive remain for a later call.
    reader_.commit(n);
    if (expired) co_return tl::unexpected(ReadError::timed_out);
    // An error that came with data lets the loop parse that data first. An end of stream in the
    // middle of a frame is reported as closed too.
    if (ec && n == 0) co_return tl::unexpected(ReadError::closed);
  }
}

// Reads and discards frames until the connection fails or time runs out. Errors other than a
// timeout count as closed, a malformed frame included.
asio::awaitable<bool> RelayTestClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none.
    if (left.count() <= 0) co_return false;
    // Asking for Pings keeps this wait from sending Pongs.
    auto frame = co_await read(left, true);
    if (!frame) co_return frame.error() != ReadError::timed_out;
  }
}

void RelayTestClient::reset() {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes close discard unsent data and send a TCP reset instead of an
  // orderly end.
  socket().set_option(asio::socket_base::linger(true, 0), ignored);
  socket().close(ignored);
}

// Ends the connection in order at the TCP level; under TLS no closing alert is sent first.
void RelayTestClient::close() {
  boost::system::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

std::string use_self_signed_certificate(ssl::context& context, const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("OpenSSL allocation");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert, name);
  if (san != nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    if (ext == nullptr) throw std::runtime_error("subjectAltName");
    // The certificate stores a copy of the extension, so this one is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the last field and extension, since later changes would not be covered.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
  // The context takes its own references to certificate and key, which is why both can be freed
  // below.
  SSL_CTX_use_certificate(context.native_handle(), cert);
  SSL_CTX_use_PrivateKey(context.native_handle(), key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO and has no terminator, so the text is copied
  // by length before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace platform::relay::testing
