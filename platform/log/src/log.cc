/*
 * Delivers events to the one installed receiver, which writes lines to a file descriptor, and to
 * live test captures, which keep lines in memory. An event is first held against g_max, an upper
 * bound over all filters, then against each filter, and is formatted only if one accepts it. The
 * receiver is published through an atomic pointer and read without a lock, while the capture list
 * needs g_captures_mutex. Whoever changes either must call recompute_max() under that mutex. Where
 * both are needed, g_install_mutex is taken first.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "format.h"
#include "utf8.h"

namespace platform::log {

// Shared by the capture object and the threads delivering to it. The filter and json flag are set
// before the state is listed and then only read; the mutex guards the lines.
struct CaptureForTests::State {
  Filter filter;
  bool json;
  std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// Lies below Level::error, which is 0, so every level compares as too verbose.
constexpr int kNothing = -1;

struct Receiver {
  Filter filter;
  Format format;
  bool color;
  int fd;
  std::mutex write_mutex;  // one writer at a time, so lines never interleave
};

// The installed receiver is set once and lives for the rest of the process, so readers need
// no lock. Captures come and go under their mutex.
std::atomic<Receiver*> g_receiver{nullptr};
std::mutex g_install_mutex;
std::mutex g_captures_mutex;
std::vector<std::shared_ptr<CaptureForTests::State>> g_captures;
// Lets events skip the captures mutex while no capture is alive.
std::atomic<bool> g_have_captures{false};
// Most verbose level anything accepts; a quick way out for filtered events.
std::atomic<int> g_max{kNothing};

int max_of(const Filter& filter) {
  auto level = filter.most_verbose();
  return level ? static_cast<int>(*level) : kNothing;
}

// Call with g_captures_mutex held: the list is walked here, and two overlapping runs could
// otherwise store an outdated maximum last.
void recompute_max() {
  int max = kNothing;
  if (auto* receiver = g_receiver.load(std::memory_order_acquire)) max = max_of(receiver->filter);
  for (const auto& capture : g_captures) max = std::max(max, max_of(capture->filter));
  g_max.store(max, std::memory_order_release);
}

// write() may take only part of the line. If 60 of 100 bytes go out, the loop goes on with the
// remaining 40; an interrupted call is simply repeated.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string strip_newline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

Value Value::owned() const {
  Value copy = *this;
  // Copying a string_view copies just the pointer and length, so borrowed text is turned into a
  // string of its own. The other kinds already stand alone.
  if (auto* view = std::get_if<std::string_view>(&v_)) copy.v_ = std::string(*view);
  return copy;
}

Span::Span(std::string_view name, std::initializer_list<Field> fields, const Span* parent)
    : data_(std::make_shared<detail::SpanData>()) {
  data_->name = std::string(name);
  // Sharing the parent's data keeps it alive even after the parent's last handle is gone.
  if (parent != nullptr) data_->parent = parent->data_;
  data_->fields.reserve(fields.size());
  // The texts may be temporaries of the caller, hence the owned copies. No lock is needed, as no
  // other thread can know this span yet.
  for (const auto& field : fields) data_->fields.emplace_back(field.name, field.value.owned());
}

void Span::record(std::string_view name, Value value) {
  // The text is copied before locking, so formatting threads wait less.
  Value owned = value.owned();
  std::lock_guard lock(data_->mutex);
  for (auto& [existing, stored] : data_->fields) {
    if (existing == name) {
      // The replaced field keeps its position, so output order follows first appearance.
      stored = std::move(owned);
      return;
    }
  }
  data_->fields.emplace_back(std::string(name), std::move(owned));
}

const std::string& Span::name() const { return data_->name; }

bool enabled(Level level, std::string_view target) {
  // Passing this check is not yet a yes. With the filter "error,net=debug" g_max is 3, so a debug
  // event for "db" gets through here and is refused by the filter below.
  if (static_cast<int>(level) > g_max.load(std::memory_order_acquire)) return false;
  if (auto* receiver = g_receiver.load(std::memory_order_acquire)) {
    if (receiver->filter.enabled(level, target)) return true;
  }
  if (g_have_captures.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_captures_mutex);
    for (const auto& capture : g_captures) {
      if (capture->filter.enabled(level, target)) return true;
    }
  }
  return false;
}

std::optional<Level> most_verbose_enabled() {
  int max = g_max.load(std::memory_order_acquire);
  if (max == kNothing) return std::nullopt;
  return static_cast<Level>(max);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields, const Span* span) {
  event_with(level, target, message, std::span<const Field>(fields.begin(), fields.size()), span);
}

void event_with(Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields, const Span* span) {
  if (static_cast<int>(level) > g_max.load(std::memory_order_acquire)) return;
  // The view only borrows the caller's data and lives no longer than this call. The time stays 0
  // until stamp() runs.
  detail::EventView view{0,       level,  target,
                         message, fields, span != nullptr ? span->data().get() : nullptr};
  bool stamped = false;
  // The clock is read at most once, and only for an accepted event, so the receiver and the
  // captures show the same time.
  auto stamp = [&] {
    if (!stamped) view.unix_micros = detail::now_micros();
    stamped = true;
  };

  if (auto* receiver = g_receiver.load(std::memory_order_acquire);
      receiver != nullptr && receiver->filter.enabled(level, target)) {
    stamp();
    std::string line = receiver->format == Format::json
                           ? detail::format_json(view)
                           : detail::format_text(view, receiver->color);
    // Only the write is serialised, not the formatting, so lines from different threads can appear
    // out of timestamp order.
    std::lock_guard lock(receiver->write_mutex);
    write_line(receiver->fd, line);
  }

  if (g_have_captures.load(std::memory_order_acquire)) {
    // Copying the pointers frees the global mutex before formatting, and keeps a state alive if
    // its capture is destroyed meanwhile.
    std::vector<std::shared_ptr<CaptureForTests::State>> captures;
    {
      std::lock_guard lock(g_captures_mutex);
      for (const auto& capture : g_captures) {
        if (capture->filter.enabled(level, target)) captures.push_back(capture);
      }
    }
    if (captures.empty()) return;
    stamp();
    std::string json_line, text_line;
    for (const auto& capture : captures) {
      std::string& line = capture->json ? json_line : text_line;
      // Each format is rendered at most once per event. Empty can stand for "not rendered yet"
      // because a formatted line always has content.
      if (line.empty()) {
        line = strip_newline(capture->json ? detail::format_json(view)
                                           : detail::format_text(view, false));
      }
      std::lock_guard lock(capture->mutex);
      capture->lines.push_back(line);
    }
  }
}

// A text made up only of line breaks still produces an event, with an empty message.
void library_record(Level level, std::string_view target, std::string_view text) {
  if (!enabled(level, target)) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  event(level, target, text);
}

std::string_view message(InstallError error) {
  switch (error) {
    case InstallError::already_installed:
      return "a log receiver is already installed";
  }
  return "unknown error";
}

tl::expected<void, InstallError> install(Config config) {
  // Holding the mutex across the check and the store lets just one of two simultaneous callers
  // win.
  std::lock_guard install_lock(g_install_mutex);
  if (g_receiver.load(std::memory_order_acquire) != nullptr) {
    return tl::unexpected(InstallError::already_installed);
  }
  auto* receiver = new Receiver{std::move(config.filter),
                                config.format,
                                config.color && config.format == Format::text,
                                config.fd,
                                {}};
  // The release store comes after the receiver is fully built, so a thread that sees the pointer
  // sees its contents. recompute_max() reads this pointer and therefore has to follow.
  g_receiver.store(receiver, std::memory_order_release);
  std::lock_guard lock(g_captures_mutex);
  recompute_max();
  return {};
}

std::string choose_filter(std::optional<std::string_view> env_value,
                          std::string_view default_filter) {
  if (!env_value) return std::string(default_filter);
  std::string_view text = *env_value;
  // These values mean that no visible character was found, so an empty or blank text ends with
  // begin >= end. For "  info " they become 2 and 6, which yields "info"; white space further
  // inside is kept.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = detail::decode_utf8(text, i, cp);
    if (len == 0) return std::string(default_filter);  // not Unicode: counts as unset
    if (!detail::is_unicode_whitespace(cp)) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return std::string(default_filter);
  return std::string(text.substr(begin, end - begin));
}

std::string filter_from_env(std::string_view default_filter) {
  // getenv() needs a terminated string, which a string_view does not promise; the temporary lasts
  // until the call returns.
  const char* value = std::getenv(std::string(filter_variable).c_str());
  if (value == nullptr) return choose_filter(std::nullopt, default_filter);
  return choose_filter(std::string_view(value), default_filter);
}

bool color_for_stderr() {
  // Tests descriptor 2 itself, whatever fd a Config names.
  return should_color(::isatty(2) == 1, std::getenv("NO_COLOR") != nullptr);
}

CaptureForTests::CaptureForTests(std::string filter, bool json) {
  auto parsed = Filter::parse(filter);
  // Thrown before anything is registered, which matters because the destructor does not run for an
  // object whose constructor failed.
  if (!parsed) throw std::invalid_argument("invalid capture filter: " + parsed.error().message());
  state_ = std::make_shared<State>();
  state_->filter = std::move(*parsed);
  state_->json = json;
  std::lock_guard lock(g_captures_mutex);
  g_captures.push_back(state_);
  g_have_captures.store(true, std::memory_order_release);
  recompute_max();
}

CaptureForTests::~CaptureForTests() {
  std::lock_guard lock(g_captures_mutex);
  // The state is found by pointer identity. A thread that copied the pointer earlier may still add
  // a line to it, unseen by anyone.
  std::erase(g_captures, state_);
  g_have_captures.store(!g_captures.empty(), std::memory_order_release);
  recompute_max();
}

std::vector<std::string> CaptureForTests::lines() const {
  // The caller gets a copy, so it can examine the lines while further events arrive.
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

void CaptureForTests::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace platform::log
