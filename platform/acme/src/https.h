// The client's HTTPS transport: one verified connection per request (Beast over asio::ssl).
// Peers are checked against the system trust store, which honours SSL_CERT_FILE and
// SSL_CERT_DIR. One HttpsClient may serve several coroutines of one executor at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace platform::acme {

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;     // absolute https URL
  std::string content_type;
  std::string accept;
  std::string body;
};

class HttpsClient {
 public:
  explicit HttpsClient(std::chrono::steady_clock::duration timeout);

  // The response of any status; an error only when no response came (connect, TLS,
  // verification, time-out, a body past the limit).
  boost::asio::awaitable<tl::expected<HttpResponse, std::string>> send(const HttpRequest& request);

 private:
  boost::asio::ssl::context context_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace platform::acme
