// What ngtcp2 is given for each connection: the callbacks through which it reports stream data,
// acknowledgements and connection ids, and the settings and transport parameters taken from
// the endpoint's limits. The callbacks run inside ngtcp2 calls on the connection's shard; they
// never send, they only mark work for the flush that follows.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace platform::endpoint::detail {

struct Conn;
struct Core;

const ngtcp2_callbacks& connection_callbacks(bool server);
void fill_settings(const Core& core, ngtcp2_settings& settings);
void fill_params(const Core& core, ngtcp2_transport_params& params);

// Names the connection whose packet ngtcp2 reads until the scope ends: the decrypt callback
// gets no user data.
class ReadingPacket {
 public:
  explicit ReadingPacket(Conn& c);
  ~ReadingPacket();
  ReadingPacket(const ReadingPacket&) = delete;
  ReadingPacket& operator=(const ReadingPacket&) = delete;
};

}  // namespace platform::endpoint::detail
