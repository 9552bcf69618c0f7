// The process-wide receiver can be installed only once, so this file holds one test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace platform::log {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Install, OnceThenEveryThreadWritesWholeLines) {
  // A pipe splits writes larger than PIPE_BUF, so unsynchronised writers would mix lines.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int fd = pipe_fds[1];
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, n);
  });

  EXPECT_FALSE(enabled(Level::error, "vorn_server")) << "nothing before install";
  auto filter = Filter::parse("warn,vorn_server=debug,audit=info");
  ASSERT_TRUE(filter.has_value());
  ASSERT_TRUE(install({*filter, Format::json, /*color=*/true, fd}).has_value());
  auto again = install({Filter::level(Level::trace), Format::text, false, fd});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(message(again.error()), "a log receiver is already installed");

  EXPECT_TRUE(enabled(Level::debug, "vorn_server::stable"));
  EXPECT_FALSE(enabled(Level::info, "platform::kv"));
  EXPECT_EQ(most_verbose_enabled(), Level::debug);

  // Long lines from many threads: each must arrive whole, never mixed with another.
  constexpr int kThreads = 8;
  constexpr int kEvents = 300;
  const std::string padding(5000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Span span("worker", {{"thread", t}});
      for (int i = 0; i < kEvents; ++i) {
        info("vorn_server", "tick", {{"thread", t}, {"i", i}, {"padding", padding}}, &span);
        debug("platform::kv", "filtered out");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ::close(fd);
  reader.join();
  ::close(pipe_fds[0]);

  auto lines = split_lines(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    auto event = nlohmann::json::parse(line);  // throws on a torn line
    ASSERT_EQ(event["padding"], padding);
    ASSERT_EQ(event["span"]["thread"], event["thread"]);
    ASSERT_EQ(line.find('\x1b'), std::string::npos) << "JSON is never coloured";
    seen.insert({event["thread"].get<int>(), event["i"].get<int>()});
  }
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace platform::log
