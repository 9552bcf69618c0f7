/*
 * Renders one event as a single line, either a JSON object or text for people to read. Both
 * formatters append to one string through helpers that choose a form by the type a Value holds and
 * escape names and texts on the way. Fields that are still Empty are skipped before those helpers
 * are reached. Span fields can change in another thread, so the span's mutex is held while they
 * are read. Text shows the whole chain of spans, JSON just the innermost one.
 */
#include "format.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "platform/text/rfc3339.h"
#include "utf8.h"

namespace platform::log::detail {
namespace {

void append_hex_escape(std::string& out, unsigned value) {
  fmt::format_to(std::back_inserter(out), "\\x{:02x}", value);
}

// Text output goes to terminals: every control character (C0, DEL, C1) and every byte that
// is not UTF-8 is shown escaped, so a field cannot move the cursor or fake a line.
void append_text_escaped(std::string& out, std::string_view text, bool quote) {
  // Each pass consumes either a run of plain ASCII or one decoded character or bad byte, so i
  // always moves forward.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      // DEL and all bytes above it end the run and go to the decoder. Quotes and backslashes need
      // an escape only inside a quoted value.
      if (b < 0x20 || b >= 0x7f || (quote && (b == '"' || b == '\\'))) break;
      ++run;
    }
    if (run != i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp;
    // A length of 0 means no valid sequence starts here. One byte is then shown as hex and
    // decoding resumes at the next, so a single bad byte does not swallow the text after it.
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_hex_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex_escape(out, static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else if (quote && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

// Spaces and '=' would blur where a name=value pair ends, and an empty text would be invisible
// without its quotes. Characters outside ASCII do not call for quotes.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Plain printable ASCII, the usual case, is copied in one piece.
    std::size_t run = i;
    while (run < text.size()) {
      auto b = static_cast<unsigned char>(text[run]);
      // DEL may stay in the run, because JSON demands escapes only below 0x20 and for the quote
      // and backslash.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run != i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\\ufffd";  // keeps the line valid JSON whatever bytes a field held
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

// JSON has no literal for infinity or NaN, so both become null, while text output keeps them
// apart. NaN is tested first because v > 0 is false for it and would print "-inf".
void append_double(std::string& out, double v, bool json) {
  if (std::isfinite(v)) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if (json) {
    out += "null";
  } else {
    out += std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  }
}

void append_json_value(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v, true);
        } else if constexpr (std::is_integral_v<T>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
          // Borrowed and owned text both end up here, since std::string converts to
          // std::string_view.
          append_json_string(out, v);
        }
      },
      value.storage());
}

void append_text_value(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v, false);
        } else if constexpr (std::is_integral_v<T>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
          std::string_view text = v;
          // The decision is made once for the whole text, so the opening quote, the escaping and
          // the closing quote agree.
          bool quote = needs_quotes(text);
          if (quote) out += '"';
          append_text_escaped(out, text, quote);
          if (quote) out += '"';
        }
      },
      value.storage());
}

// The leading comma relies on a member already standing in the object: the message for event
// fields, the name for span fields.
void append_json_member(std::string& out, std::string_view name, const Value& value) {
  out += ',';
  append_json_string(out, name);
  out += ':';
  append_json_value(out, value);
}

// These sequences are appended directly, past the escaping, so only the formatter's own control
// codes reach the output unescaped.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
  }
  return kReset;
}

// Labels are padded to five characters so that what follows lines up.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "TRACE";
}

void append_text_field(std::string& out, std::string_view name, const Value& value, bool color) {
  if (color) out += kItalic;
  append_text_escaped(out, name, false);
  if (color) out += kReset;
  out += '=';
  append_text_value(out, value);
}

// A span with two recorded fields gives load{id=7 kind=a}: and one without any gives load: alone.
void append_text_span(std::string& out, const SpanData& span, bool color) {
  if (color) out += kBold;
  append_text_escaped(out, span.name, false);
  if (color) out += kReset;
  // Span::record() may grow or change the fields at the same time. The name is fixed at
  // construction and needs no lock.
  std::lock_guard lock(span.mutex);
  bool open = false;
  for (const auto& [name, value] : span.fields) {
    if (value.is_empty()) continue;
    // The brace waits for the first field that has a value, so a span whose fields are all Empty
    // shows no "{}".
    out += open ? ' ' : '{';
    open = true;
    append_text_field(out, name, value, color);
  }
  if (open) out += '}';
  out += ':';
}

void append_text_spans(std::string& out, const SpanData* span, bool color) {
  if (span == nullptr) return;
  // The recursion ends at the null parent. Each span is locked only while it is printed, so no two
  // span locks are held at once.
  append_text_spans(out, span->parent.get(), color);  // outermost first
  append_text_span(out, *span, color);
}

}  // namespace

// This is wall-clock time, which can be set back, so differences between stamps are not reliable
// durations.
std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string format_json(const EventView& event) {
  std::string out;
  // A reservation to avoid regrowth, not a limit on the line.
  out.reserve(128 + event.message.size());
  out += "{\"timestamp\":\"";
  out += platform::text::rfc3339_micros(event.unix_micros);
  out += "\",\"level\":\"";
  // The shift works because level names are lower-case ASCII: "info" becomes "INFO".
  for (char c : level_name(event.level)) out += static_cast<char>(c - 'a' + 'A');
  out += "\",\"message\":";
  append_json_string(out, event.message);
  // Event fields are placed at the top level of the object, while span fields go into the nested
  // "span" object, so equal names there do not collide.
  for (const auto& field : event.fields) {
    if (field.value.is_empty()) continue;
    append_json_member(out, field.name, field.value);
  }
  out += ",\"target\":";
  append_json_string(out, event.target);
  if (event.span != nullptr) {
    out += ",\"span\":{\"name\":";
    append_json_string(out, event.span->name);
    std::lock_guard lock(event.span->mutex);
    for (const auto& [name, value] : event.span->fields) {
      if (value.is_empty()) continue;
      append_json_member(out, name, value);
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

// Without colour, an event in a span reads as the timestamp followed by " INFO load{id=7}: net:
// started n=3", with the label's own padding before INFO.
std::string format_text(const EventView& event, bool color) {
  std::string out;
  out.reserve(128 + event.message.size());
  if (color) out += kDim;
  out += platform::text::rfc3339_micros(event.unix_micros);
  if (color) out += kReset;
  out += ' ';
  if (color) out += level_color(event.level);
  out += level_label(event.level);
  if (color) out += kReset;
  out += ' ';
  append_text_spans(out, event.span, color);
  if (event.span != nullptr) out += ' ';
  if (color) out += kDim;
  append_text_escaped(out, event.target, false);
  out += ':';
  if (color) out += kReset;
  out += ' ';
  // A line break in the message comes out as a visible \n, so one event stays one line.
  append_text_escaped(out, event.message, false);
  for (const auto& field : event.fields) {
    if (field.value.is_empty()) continue;
    out += ' ';
    append_text_field(out, field.name, field.value, color);
  }
  out += '\n';
  return out;
}

}  // namespace platform::log::detail
