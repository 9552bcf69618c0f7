// The relay's HTTP answers and its private plain listener's connections. Pure answers here;
// the connection task reads requests on its own strand and hands an upgraded socket, with the
// bytes already read past the request, to the hub.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "hub.h"
#include "platform/relay/server.h"

namespace platform::relay::detail {

HttpResponse answer(const HttpRequest& request);

// The upgrade request's headers, in the order received, as the access policy sees them.
Headers request_headers(const HttpRequest& request);

// Serves one accepted connection of the private listener until it ends or is upgraded.
void serve_connection(std::shared_ptr<Hub> hub, boost::asio::ip::tcp::socket socket);

}  // namespace platform::relay::detail
