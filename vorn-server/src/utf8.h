// Strict UTF-8 check shared by the settings, command-line and serving paths: overlong forms,
// surrogates and values past U+10FFFF are refused.
#pragma once

#include <string_view>

namespace vorn::server {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vorn::server
