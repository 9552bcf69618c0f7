// The line formats and the filter variable read text with the platform's strict decoder.
#pragma once

#include "platform/text/utf8.h"

namespace platform::log::detail {

using platform::text::decode_utf8;
using platform::text::is_unicode_whitespace;

}  // namespace platform::log::detail
