// Asking an address discovery server where our packets come from: one QUIC connection from a
// socket of our own (or one that shares an endpoint's port), the server verified against the
// system trust store, the answer read from the server's one stream, then an orderly close.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/relay/qad.h"
#include "qad_quic.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
using namespace qad;
using Result = tl::expected<Udp::endpoint, std::string>;

// Filled in by the callbacks while ngtcp2 reads a packet, and judged by ask once the read is over.
// An answer_stream of -1 means no stream has been seen, since QUIC stream ids are not negative.
struct ClientConn : Conn {
  std::int64_t answer_stream = -1;
  std::vector<std::uint8_t> answer;
  bool complete = false;
  std::string malformed;  // set when the server's stream cannot be an answer
};

// The pointer was handed to ngtcp2 as a Conn*, so it must be turned back into that type before the
// downcast.
ClientConn& client_conn(void* user_data) {
  return *static_cast<ClientConn*>(static_cast<Conn*>(user_data));
}

// Bad input is recorded in malformed and still returns 0, which lets ask close with an application
// code and its own error text rather than a general callback failure. The answer may come in
// several pieces, which ngtcp2 delivers in order.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
  auto& c = client_conn(user_data);
  if (c.answer_stream == -1) c.answer_stream = stream_id;
  if (stream_id != c.answer_stream) {
    c.malformed = "malformed address discovery answer: more than one stream";
    return 0;
  }
  // The limit is 19 bytes: with 10 held, 9 more fit and 10 more are refused.
  if (c.answer.size() + datalen > kMaxAnswer) {
    c.malformed = "malformed address discovery answer: too long";
    return 0;
  }
  c.answer.insert(c.answer.end(), data, data + datalen);
  // FIN only says that the bytes have ended; whether they form a valid answer is left to
  // decode_answer.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.complete = true;
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void* user_data, void*) {
  client_conn(user_data).malformed = "the server reset its address discovery answer";
  return 0;
}

const ngtcp2_callbacks& client_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = crypto_callbacks(false);
    c.recv_stream_data = recv_stream_data;
    c.stream_reset = stream_reset;
    return c;
  }();
  return cb;
}

// A GnuTLS session refers to its credentials without owning them, so they must outlive the
// session. In ask, trust is declared before the connection and is therefore destroyed after it.
struct TrustDeleter {
  void operator()(gnutls_certificate_credentials_t c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using Trust =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, TrustDeleter>;

// The system trust store, or the file SSL_CERT_FILE names when it is set.
tl::expected<Trust, std::string> load_trust() {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
    return tl::make_unexpected(std::string(gnutls_strerror(rv)));
  }
  Trust trust(raw);
  const char* file = std::getenv("SSL_CERT_FILE");
  // Both loaders return the number of certificates loaded, or a negative error. An SSL_CERT_FILE
  // that is set but empty counts as unset.
  const int rv = file != nullptr && *file != '\0'
                     ? gnutls_certificate_set_x509_trust_file(raw, file, GNUTLS_X509_FMT_PEM)
                     : gnutls_certificate_set_x509_system_trust(raw);
  if (rv < 0) {
    return tl::make_unexpected(std::string("cannot load the trusted certificates: ") +
                               gnutls_strerror(rv));
  }
  // With no roots each server would fail verification later with a less telling message, so stop
  // here.
  if (rv == 0) return tl::make_unexpected(std::string("no trusted certificates"));
  return trust;
}

// Each step runs only while ec is clear, so the first failure is the one reported. The socket
// options have to be set before bind to have effect on it.
tl::expected<void, std::string> open_socket(Udp::socket& socket, const QadQuery& query) {
  boost::system::error_code ec;
  if (query.local) {
    socket.open(query.local->protocol(), ec);
    // Joining a port takes the same options as its other sockets: the endpoint's IPv6 sockets
    // are IPv6 only.
    if (!ec && query.local->address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    int on = 1;
    if (!ec &&
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (!ec) socket.bind(*query.local, ec);
  } else {
    socket.open(query.server.protocol(), ec);
  }
  // Connected, so the server's packets come to this socket and no other of the port.
  if (!ec) socket.connect(query.server, ec);
  // The descriptor is also read and written directly, outside Asio, and those calls must not block
  // the executor's thread.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return tl::make_unexpected("cannot open the address discovery socket: " + ec.message());
  return {};
}

// Returns an empty string when the certificate passed, in which case close_for_error falls back to
// naming the TLS alert.
std::string verification_text(gnutls_session_t tls) {
  const unsigned status = gnutls_session_get_verify_cert_status(tls);
  if (status == 0) return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "the server certificate is not trusted";
  }
  std::string text = "the server certificate is not trusted: ";
  text.append(reinterpret_cast<const char*>(out.data), out.size);
  // GnuTLS allocated the printed text, and the caller has to free it.
  gnutls_free(out.data);
  return text;
}

}  // namespace

// Each turn of the loop writes what is due, sleeps until input or a timer, feeds the input to
// ngtcp2, and then looks at what the callbacks recorded. The parameters are taken by value because
// they must live in the coroutine frame across suspensions.
asio::awaitable<Result> qad::ask(asio::any_io_executor executor, QadQuery query, std::string alpn) {
  using namespace asio::experimental::awaitable_operators;
  if (query.server_name.empty()) co_return tl::make_unexpected(std::string("no server name"));
  auto trust = load_trust();
  if (!trust) co_return tl::make_unexpected(trust.error());
  Udp::socket socket(executor);
  if (auto opened = open_socket(socket, query); !opened)
    co_return tl::make_unexpected(opened.error());
  const int fd = socket.native_handle();

  // The one timeout serves as handshake limit, idle limit and overall deadline; the deadline
  // bounds the query even while packets keep coming.
  const auto timeout_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(query.timeout).count());
  const std::uint64_t deadline = now_ns() + timeout_ns;
  ClientConn c;
  c.alpns = {std::move(alpn)};
  // Read after the connect in open_socket, when the system has settled on a concrete local address
  // and port.
  c.local = Address::from(socket.local_endpoint());
  c.remote = Address::from(query.server);
  ngtcp2_path path{c.local.addr(), c.remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(settings, timeout_ns);
  ngtcp2_transport_params params;
  fill_params(params, timeout_ns);
  // fill_params allows the peer no streams. The server sends its answer on a unidirectional stream
  // and gives up if it cannot open one.
  params.initial_max_streams_uni = 1;
  ngtcp2_cid scid, dcid;
  new_cid(scid);
  // The server's own id is not known yet, so the first packets go to a random one.
  new_cid(dcid);
  if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &client_callbacks(),
                             &settings, &params, nullptr, static_cast<Conn*>(&c)) != 0) {
    c.conn = nullptr;
    co_return tl::make_unexpected(std::string("cannot create the QUIC connection"));
  }
  if (auto attached = platform::quic::attach_tls(c, false, trust->get()); !attached)
    co_return tl::make_unexpected(attached.error());
  // The TLS server name extension carries DNS names only, so a literal IP address is not sent; it
  // is still checked against the certificate below.
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(query.server_name, not_ip);
  if (not_ip) {
    gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, query.server_name.data(),
                           query.server_name.size());
  }
  // Chain to a trusted root and the name (or IP address) we asked for.
  gnutls_session_set_verify_cert(c.tls, query.server_name.c_str(), 0);

  Inbox inbox;
  Outbox out;
  asio::steady_timer timer(executor);
  // Ends the connection: what went wrong, with a close the server is told when there is one.
  auto failed = [&](int rv) {
    // Has to come before close_for_error, which prefers tls_failure to the bare alert. A reason
    // already recorded is kept.
    if (rv == NGTCP2_ERR_CRYPTO && c.tls_failure.empty()) c.tls_failure = verification_text(c.tls);
    auto text = c.close_for_error(rv);
    if (!c.close_packet.empty())
      ::send(fd, c.close_packet.data(), c.close_packet.size(), MSG_DONTWAIT);
    return tl::make_unexpected("address discovery failed: " + text);
  };
  for (;;) {
    // The first pass sends the client's opening Initial; later passes send the acknowledgements
    // and handshake data that the last read or timer made due.
    if (int rv = c.write(out, now_ns()); rv != 0) co_return failed(rv);
    out.flush(fd);
    // ngtcp2 reports UINT64_MAX when it has no timer, and then the deadline decides. If its timer
    // is due in 20 ms and the deadline in 5 s, the loop wakes after 20 ms.
    const std::uint64_t wake = std::min(ngtcp2_conn_get_expiry(c.conn), deadline);
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake)));
    // Whichever wait finishes first cancels the other; index 0 means the socket became readable.
    auto woke = co_await (socket.async_wait(Udp::socket::wait_read, asio::use_awaitable) ||
                          timer.async_wait(asio::use_awaitable));
    int rv = 0;
    if (woke.index() == 0) {
      inbox.drain(fd, [&](const Address& from, std::span<const std::uint8_t> data) {
        // After a read error the connection takes no more packets, so the rest of this batch is
        // skipped and the first error is kept.
        if (rv != 0) return;
        Address remote = from;
        ngtcp2_path p{c.local.addr(), remote.addr(), nullptr};
        ngtcp2_pkt_info pi{};
        rv = ngtcp2_conn_read_pkt(c.conn, &p, &pi, data.data(), data.size(), now_ns());
      });
    }
    if (rv != 0) co_return failed(rv);
    // On a connected UDP socket an ICMP port unreachable shows up as ECONNREFUSED. Other socket
    // errors do not end the query here; it goes on until the deadline.
    if (const int error = inbox.take_error(); error == ECONNREFUSED) {
      co_return tl::make_unexpected(
          std::string("address discovery failed: the server's port is closed"));
    }
    // Looked at before complete, since a stream can break the rules and still have finished.
    if (!c.malformed.empty()) {
      c.close_application(1);
      ::send(fd, c.close_packet.data(), c.close_packet.size(), MSG_DONTWAIT);
      co_return tl::make_unexpected(c.malformed);
    }
    if (c.complete) {
      auto seen = decode_answer(c.answer);
      // The close lets the server drop the connection without sitting out its wait; code 1 says
      // the answer could not be read.
      c.close_application(seen ? 0 : 1);
      ::send(fd, c.close_packet.data(), c.close_packet.size(), MSG_DONTWAIT);
      co_return seen;
    }
    const auto now = now_ns();
    // Tested after the input, so an answer read on the last wake-up still counts.
    if (now >= deadline) co_return tl::make_unexpected(std::string("address discovery timed out"));
    if (now >= ngtcp2_conn_get_expiry(c.conn)) {
      // Handling the expiry only updates ngtcp2's state; a lost packet is sent again by the write
      // at the top of the loop.
      if (int expired = ngtcp2_conn_handle_expiry(c.conn, now); expired != 0) {
        co_return failed(expired);
      }
    }
  }
}

asio::awaitable<Result> discover_address(asio::any_io_executor executor, QadQuery query) {
  try {
    // Awaited inside the try block, because an exception from ask surfaces at the co_await.
    co_return co_await qad::ask(std::move(executor), std::move(query), std::string(kQadAlpn));
  } catch (const boost::system::system_error& e) {
    // Cancellation is the caller's to see; any other socket failure is this query's.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return tl::make_unexpected(std::string("address discovery failed: ") + e.what());
  }
}

}  // namespace platform::relay
