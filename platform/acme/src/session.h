// One conversation with the ACME server: the directory, the nonces, the account and the order
// flow for the one host. Lives in the maintenance coroutine; not shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "https.h"
#include "pki.h"
#include "platform/acme/acme.h"
#include "platform/runtime/cancel.h"

namespace platform::acme {

namespace detail {
struct Shared;
}

template <typename T>
using Result = tl::expected<T, AcmeError>;

// The wait a Retry-After value asks for (delay seconds or an HTTP date), never negative.
std::optional<std::chrono::seconds> parse_retry_after(const std::string& value,
                                                      std::chrono::system_clock::time_point now);

class Session {
 public:
  Session(detail::Shared& shared, pki::PKey account_key, runtime::CancellationToken stop);

  bool has_account() const { return !kid_.empty(); }
  // newAccount: AccountCreated, or AccountFound when the key already has one.
  boost::asio::awaitable<Result<AcmeEvent>> open_account();
  // The whole order for the host, from newOrder to the downloaded chain with its new key.
  // `placed` is called once the order exists.
  boost::asio::awaitable<Result<std::shared_ptr<const CertifiedKey>>> order(
      std::function<void()> placed);

 private:
  struct Directory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
  };

  boost::asio::awaitable<Result<void>> fetch_directory();
  boost::asio::awaitable<Result<void>> fetch_nonce();
  // A signed POST (POST-as-GET without payload), with fresh nonces after badNonce.
  boost::asio::awaitable<Result<HttpResponse>> post(const std::string& url,
                                                    const nlohmann::ordered_json* payload,
                                                    const std::string& accept = {});
  struct Fetched {
    nlohmann::json object;
    std::string retry_after;  // the server's wish for the next poll, when it said one
  };
  // POST-as-GET of a JSON object, refusing error statuses.
  boost::asio::awaitable<Result<Fetched>> fetch_object(const std::string& url,
                                                       const std::string& what);
  // Polls `url` while its status is "pending" or "processing".
  boost::asio::awaitable<Result<nlohmann::json>> poll(const std::string& url,
                                                      const std::string& what);
  boost::asio::awaitable<Result<void>> authorize(const std::string& authorization_url);
  boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration);

  detail::Shared& shared_;
  const AcmeConfig& config_;
  HttpsClient http_;
  pki::PKey account_key_;
  runtime::CancellationToken stop_;
  std::optional<Directory> directory_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace platform::acme
