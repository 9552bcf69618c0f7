// The strict decoder of client messages: protobuf binary encoding into the plain records of
// vorn/core/client_message.h. It checks the encoding only (wire types, lengths, UTF-8,
// nesting); presence and values are judged afterwards by validation. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn/core/client_message.h"

namespace vorn::proto {

enum class DecodeFailure {
  TruncatedVarint,
  VarintOverflow,      // more than 10 bytes, or a value past 64 bits
  InvalidKey,          // key above 2^32 - 1
  InvalidWireType,     // wire types 6 and 7
  InvalidFieldNumber,  // field number 0
  WrongWireType,       // a known field with another wire type than its own
  Truncated,           // a length or fixed-width value runs past the enclosing data
  InvalidUtf8,
  RecursionLimit,
  UnexpectedEndGroup,  // a stray end-group, or one that closes another group
  UnterminatedGroup,
};

std::string_view message(DecodeFailure failure);

// The failure and where it happened, innermost level first: for a bad nickname
// {OpenSession, nickname}, {ClientHandshake, message}, {ClientMessage, message}.
struct DecodeError {
  struct Level {
    std::string_view message;
    std::string_view field;
    friend bool operator==(const Level&, const Level&) = default;
  };
  DecodeFailure failure;
  std::vector<Level> path;

  // For logs: "failed to decode message: OpenSession.nickname: ...: <failure>".
  std::string message() const;
};

// The nesting budget of the top-level message.
inline constexpr int DECODE_DEPTH_BUDGET = 100;

// Decodes one reassembled message as a whole: every byte must belong to a field.
tl::expected<core::ClientMessage, DecodeError> decode_client_message(
    std::span<const std::uint8_t> bytes);

}  // namespace vorn::proto
