// Fuzzes what a peer controls on a control stream: the input is read as a sequence of frames
// that are reassembled, decoded and validated exactly as a connection does, and the whole
// input is also decoded as one message on its own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn/core/control.h"
#include "vorn/proto/decode.h"
#include "vorn/proto/wire.h"

namespace {

void decode_and_validate(std::span<const std::uint8_t> message) {
  auto decoded = vorn::proto::decode_client_message(message);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  auto request = vorn::core::into_request(std::move(*decoded));
  if (!request) (void)request.error().debug();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  decode_and_validate(input);

  platform::crypto::SecureBytes buffer;
  std::size_t pos = 0;
  while (size - pos >= vorn::proto::FRAME_HEADER_SIZE) {
    auto header = vorn::proto::decode_frame_header(
        std::span<const std::uint8_t, vorn::proto::FRAME_HEADER_SIZE>(
            data + pos, vorn::proto::FRAME_HEADER_SIZE));
    pos += vorn::proto::FRAME_HEADER_SIZE;
    if (!header || header->length > size - pos) break;
    auto pushed = vorn::proto::push_frame(buffer, header->more, input.subspan(pos, header->length));
    pos += header->length;
    if (!pushed) break;
    if (pushed->has_value()) decode_and_validate((*pushed)->span());
  }
  return 0;
}
