/*
 * Exercises a local admin socket with real Unix sockets, files and processes: binding beside a
 * lock file, length-prefixed frames, a listener that answers one frame per connection, and the
 * client that sends commands to it. The base fixture supplies a temporary directory and a runtime;
 * one derived fixture adds a connected stream pair, the other binds the socket, runs the listener
 * beside a client coroutine and cancels it once the client returns. Commands that reach the fake
 * coordinator are recorded under a mutex, so replies can be compared with what was forwarded. Two
 * tests fork a peer under another user ID and are skipped unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "platform/testing/temp_dir.h"
#include "vorn/server/management.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using coordinator::AdminReply;
using coordinator::Command;
using coordinator::ManagementError;
using coordinator::ManagementResult;
using coordinator::Reply;

// Handed to the listener as its coordinator value and expected back unchanged in replies.
const std::string kCoord(64, 'c');

using platform::testing::TempDir;

// Uses lstat so that a symlink reports on itself and not on its target. A path that cannot be
// examined yields 0, which differs from the modes the tests expect, so a missing file fails the
// comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Keeps the setuid, setgid and sticky bits along with the permissions and drops the file type.
  return st.st_mode & 07777;
}

// A bound, listening socket file with no lock; `keep_listening` false leaves it stale.
int raw_listener(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zero-initialised struct supplies the
  // terminator.
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  // bind creates the file and fails if the path already exists, so callers must clear the path
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor. Closing it does not unlink the file, which is how the tests
  // get a stale socket.
  return fd;
}

// Members are destroyed in reverse order of declaration, so the runtime goes before the directory
// that its tasks may still use.
class ManagementSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = platform::runtime::Runtime::create();
    // A fatal failure in SetUp keeps the test body from running, so runtime_ is not null there.
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }
  asio::any_io_executor executor() { return runtime_->executor(); }
  // The run directory does not exist at first. The fresh-bind test relies on bind_admin_socket
  // creating it; tests that need a certain mode or content create it themselves.
  fs::path socket_path() const { return dir_ / "run" / "admin.sock"; }

  TempDir dir_;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
};

TEST(AdminLockPath, ReplacesTheLastExtension) {
  // The last extension gives way to .sock.lock, or that is appended when there is none: c.d.e
  // becomes c.d.sock.lock. A leading dot starts no extension, so .admin stays whole, and the dot
  // in the directory /a.b is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run/admin.sock", "run/admin.sock.lock"}, {"run/admin", "run/admin.sock.lock"},
      {"run/mgmt.socket", "run/mgmt.sock.lock"}, {"run/.admin", "run/.admin.sock.lock"},
      {"/a.b/c.d.e", "/a.b/c.d.sock.lock"},
  };
  for (const auto& [socket, lock] : cases) {
    EXPECT_EQ(admin_lock_path(socket), fs::path(lock)) << socket;
  }
}

TEST_F(ManagementSocket, FreshBindIsPrivateAndCleanupKeepsOnlyTheLock) {
  {
    auto bound = bind_admin_socket(socket_path(), executor());
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(mode_of(dir_ / "run"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "run" / "admin.sock.lock"), 0600u);
    EXPECT_EQ(mode_of(socket_path()) & 0777, 0600u);
    EXPECT_TRUE(fs::is_socket(socket_path()));

    // A second server on the same path stops at the lock and leaves the socket alone.
    auto second = bind_admin_socket(socket_path(), executor());
    ASSERT_FALSE(second);
    // The attempt has to fail at once, since a waiting lock would hang here: its holder lives in
    // this same scope. It also conflicts within one process, which classic per-process fcntl locks
    // would not do.
    EXPECT_EQ(second.error().code, std::make_error_code(std::errc::resource_unavailable_try_again));
    EXPECT_TRUE(fs::is_socket(socket_path()));

    // Moving the guard keeps one owner.
    AdminSocket moved = std::move(*bound);
    // At the closing brace moved is destroyed first and the moved-from bound after it, so only the
    // first of the two destructors may clean up.
    EXPECT_TRUE(fs::is_socket(socket_path()));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  // A leftover lock file is held by nobody and does not stop the next bind.
  EXPECT_TRUE(fs::exists(dir_ / "run" / "admin.sock.lock"));
  // And the next start binds again.
  EXPECT_TRUE(bind_admin_socket(socket_path(), executor()));
}

TEST_F(ManagementSocket, StaleSocketIsReplacedLiveOneRefused) {
  fs::create_directories(dir_ / "run");
  // Binding refuses a directory that is open to the group, and create_directories leaves the mode
  // to the umask, so 0700 is set explicitly.
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  int stale = raw_listener(socket_path());
  ASSERT_GE(stale, 0);
  ::close(stale);  // the file stays, nobody listens
  {
    auto bound = bind_admin_socket(socket_path(), executor());
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_TRUE(fs::is_socket(socket_path()));
    // The new socket answers: a second probe now finds it live.
    int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path().c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(probe);
  }

  // The guard above removed its file at the end of the block, which frees the path for this bind.
  // raw_listener takes no lock, so the refusal below must come from finding the socket live.
  int live = raw_listener(socket_path());
  ASSERT_GE(live, 0);
  auto refused = bind_admin_socket(socket_path(), executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "admin socket already in use");
  EXPECT_TRUE(fs::is_socket(socket_path()));
  ::close(live);
}

TEST_F(ManagementSocket, ForeignFilesAtThePathAreRefusedAndLeftInPlace) {
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  const auto regular = [&] { std::ofstream(socket_path()) << "keep"; };
  const auto directory = [&] { fs::create_directory(socket_path()); };
  // The target does not exist. fs::exists on the path would follow the link and answer false,
  // hence the symlink_status check in the loop.
  const auto symlink = [&] { fs::create_symlink(dir_ / "elsewhere", socket_path()); };
  for (const auto& make : {std::function<void()>(regular), std::function<void()>(directory),
                           std::function<void()>(symlink)}) {
    make();
    auto bound = bind_admin_socket(socket_path(), executor());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "admin socket path is not an owned socket");
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    // Removes a file, an empty directory or the link itself, so the next maker finds the path
    // free.
    fs::remove(socket_path());
  }
}

TEST_F(ManagementSocket, ParentMustBeAPrivateRealDirectory) {
  const std::string kMessage = "admin directory must be owned by the server user with mode 0700";
  fs::create_directories(dir_ / "run");
  // Mode 0750: the owner is right, but the group may list and enter the directory.
  fs::permissions(dir_ / "run",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto open_group = bind_admin_socket(socket_path(), executor());
  ASSERT_FALSE(open_group);
  EXPECT_EQ(open_group.error().message(), kMessage);

  fs::create_directories(dir_ / "private");
  fs::permissions(dir_ / "private", fs::perms::owner_all);
  fs::create_directory_symlink(dir_ / "private", dir_ / "link");
  // The link's target would pass on its own, with the right owner and mode 0700, so this refusal
  // is about the link.
  auto via_link = bind_admin_socket(dir_ / "link" / "admin.sock", executor());
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message(), kMessage);

  // Neither path names a file inside a directory: one is empty, and the root is its own parent.
  for (const fs::path& p : {fs::path(""), fs::path("/")}) {
    auto none = bind_admin_socket(p, executor());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "admin socket needs a parent directory");
  }
}

TEST_F(ManagementSocket, SymlinkedLockFileIsNotFollowed) {
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  // The target is missing on purpose: an open that followed the link and created the file would
  // leave it behind, which the last check would notice.
  fs::create_symlink(dir_ / "target", dir_ / "run" / "admin.sock.lock");
  auto bound = bind_admin_socket(socket_path(), executor());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

// The path is the same at cleanup but the file is not, so the guard may not unlink by name alone.
TEST_F(ManagementSocket, GuardLeavesAReplacedFileAlone) {
  auto bound = bind_admin_socket(socket_path(), executor());
  ASSERT_TRUE(bound);
  fs::remove(socket_path());
  std::ofstream(socket_path()) << "someone else's";
  // Assigning the error destroys the held AdminSocket here and not at the end of the test, so its
  // effect can be checked next.
  bound = tl::unexpected(AdminError{});  // drops the guard
  EXPECT_TRUE(fs::is_regular_file(socket_path()));
}

// Frames over a connected pair, without any server.
class Framing : public ManagementSocket {
 protected:
  using PairBody = std::function<asio::awaitable<std::string>(AdminStream&, AdminStream&)>;
  // Connects two streams and hands them to the body by reference; both live in the coroutine frame
  // until the body has finished. The body is a parameter and not a capture, because parameters are
  // moved into that frame and last as long as it does.
  std::string run(PairBody body) {
    return runtime_->block_on([](PairBody f) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      AdminStream a(ex), b(ex);
      asio::local::connect_pair(a, b);
      co_return co_await f(a, b);
    }(std::move(body)));
  }
};

// Four bytes, most significant first: header(5) is 0, 0, 0, 5. The braces pick the character-list
// constructor, so zero bytes are kept and do not end the string.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Takes the bytes by value because asio::buffer does not own memory; the frame keeps them alive
// until the write is done. A failed write is thrown from the co_await.
asio::awaitable<void> write_raw(AdminStream& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

TEST_F(Framing, LengthLimitIsExactAndEndsAreReported) {
  struct Case {
    std::string bytes;
    bool close_after;
    std::string expected;  // body, or "error: <text>"
  };
  const std::string max_body(kMaxAdminFrame, 'x');
  // A zero length is a valid empty body, and bytes past the stated length stay out of the result.
  // The oversized headers come with no body and no close, so the reader must refuse on the length
  // alone or it would wait forever. The last two end early: two of four header bytes, then five of
  // ten body bytes.
  const std::vector<Case> cases = {
      {header(0), false, ""},
      {header(5) + "hello" + "trailing", false, "hello"},
      {header(kMaxAdminFrame) + max_body, false, max_body},
      {header(kMaxAdminFrame + 1), false, "error: admin message too large"},
      {header(0xffffffff), false, "error: admin message too large"},
      {std::string("\0\0", 2), true, "error: unexpected end of file"},
      {header(10) + "short", true, "error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40));
    std::string got = run([&c](AdminStream& a, AdminStream& b) -> asio::awaitable<std::string> {
      // Written beside the read: a whole frame does not fit in the socket buffer.
      auto writer = [&]() -> asio::awaitable<void> {
        co_await write_raw(a, c.bytes);
        // Closes only after the whole write, so the reader can drain what was sent before it meets
        // the end.
        if (c.close_after) a.close();
      };
      auto reader = [&]() -> asio::awaitable<std::string> {
        auto r = co_await read_admin_frame(b);
        co_return r ? *r : "error: " + r.error().message();
      };
      // Waits for both sides and yields the reader's string alone, since the writer returns void.
      // If either throws, the other is cancelled.
      co_return co_await (writer() && reader());
    });
    EXPECT_EQ(got.size(), c.expected.size());
    // Compared as a boolean with a cropped message, so a mismatch in the largest frame does not
    // print its whole body.
    EXPECT_TRUE(got == c.expected) << got.substr(0, 80);
  }
}

TEST_F(Framing, WriterRefusesOversizedBodiesBeforeWriting) {
  std::string got = run([](AdminStream& a, AdminStream& b) -> asio::awaitable<std::string> {
    auto big = co_await write_admin_frame(a, std::string(kMaxAdminFrame + 1, 'x'));
    auto ok = co_await write_admin_frame(a, "{}");
    if (big || !ok) co_return std::string("unexpected");
    // Four header bytes plus the two of "{}". Anything the refused write had sent would arrive
    // first and spoil the comparison.
    std::array<char, 6> raw{};
    co_await asio::async_read(b, asio::buffer(raw), asio::use_awaitable);
    co_return big.error().message() + "|" + std::string(raw.data(), raw.size());
  });
  EXPECT_EQ(got, "admin message too large|" + header(2) + "{}");
}

// A running listener with a stand-in coordinator that records what reached it.
class Listener : public ManagementSocket {
 protected:
  // Appended to by the listener's tasks and read by the test body, so both sides take the mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<Command> commands;
  };

  // The returned function holds its own reference to the record and does not depend on the
  // fixture.
  ManageFn fake_manage() {
    auto seen = seen_;
    return [seen](Command c) -> asio::awaitable<ManagementResult> {
      // The lambda is no coroutine itself: it passes its values to one, whose frame keeps them, so
      // nothing refers back to the lambda object once it has returned.
      return answer(seen, std::move(c));
    };
  }
  static asio::awaitable<ManagementResult> answer(std::shared_ptr<Seen> seen, Command c) {
    {
      std::lock_guard lock(seen->mutex);
      // Recorded before the reply is chosen, so a command answered with an error counts as having
      // arrived.
      seen->commands.push_back(c);
    }
    if (c.is<Command::ListRooms>()) {
      co_return Reply(Reply::Rooms{{coordinator::RoomRecord{"r1", "Lobby", std::nullopt}}});
    }
    // Gives the tests a coordinator error to follow through the listener to the client.
    if (c.is<Command::ListSessions>()) co_return tl::unexpected(ManagementError::unavailable());
    co_return Reply(Reply::Done{});
  }

  // Runs `client` against a listener on the socket; returns what the client returns.
  template <class T>
  T with_listener(std::function<asio::awaitable<T>()> client,
                  std::optional<std::string> origin = std::nullopt) {
    // Binding comes before the listener task starts. A bound admin socket already takes
    // connections, so the client need not wait for readiness.
    auto bound = bind_admin_socket(socket_path(), executor());
    // The ASSERT macros need a function returning void, so a failure here is only recorded.
    EXPECT_TRUE(bound) << bound.error();
    return runtime_->block_on([](AdminSocket socket, ManageFn manage,
                                 std::optional<std::string> origin,
                                 std::function<asio::awaitable<T>()> client) -> asio::awaitable<T> {
      auto ex = co_await asio::this_coro::executor;
      platform::runtime::CancellationToken shutdown;
      platform::runtime::TaskSet<AdminResult<void>> tasks(ex);
      // The listener takes over the socket guard, so the file is removed when the listener ends.
      tasks.spawn(
          run_management_listener(std::move(socket), std::move(manage), kCoord, origin, shutdown));
      T out = co_await client();
      // Must precede join_next: the listener runs until it is cancelled, and the join would
      // otherwise wait forever.
      shutdown.cancel();
      auto ended = co_await tasks.join_next();
      // Checks three layers: a task was joined, it ran to completion, and the result it returned
      // is not an error.
      EXPECT_TRUE(ended && ended->ok() && ended->value()) << "listener did not end cleanly";
      co_return out;
    }(std::move(*bound), fake_manage(), std::move(origin), std::move(client)));
  }

  // Sends raw bytes, then reads whatever comes back until the server closes.
  asio::awaitable<std::string> raw_exchange(std::string bytes) {
    AdminStream s(co_await asio::this_coro::executor);
    co_await s.async_connect(asio::local::stream_protocol::endpoint(socket_path().native()),
                             asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    std::string got;
    std::array<char, 4096> chunk{};
    for (;;) {
      boost::system::error_code ec;
      // The end of the stream is the normal way out, so the error is captured and not thrown. A
      // reset ends the loop in the same way, with whatever arrived before it.
      std::size_t n = co_await s.async_read_some(asio::buffer(chunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      got.append(chunk.data(), n);
      if (ec) break;
    }
    co_return got;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// The length counts the body only: frame("{}") starts with 0, 0, 0, 2 and is six bytes long.
std::string frame(std::string body) {
  return header(static_cast<std::uint32_t>(body.size())) + body;
}

TEST_F(Listener, AnswersOneFramePerConnectionAndRefusesPolicyCommands) {
  struct Case {
    std::string request;
    std::string reply_body;  // empty: closed without a reply
  };
  // Finishes the outer JSON object that each expected reply leaves open after its result. The
  // origin is the one passed to with_listener below.
  const std::string tail = R"(,"coordinator":")" + kCoord + R"(","origin":"https://o.example"})";
  // Three outcomes are covered. Accepted commands carry the coordinator's answer, even when that
  // is an error; policy commands are decoded and answered with InvalidSettings; an empty,
  // undecodable or oversized request is closed without a byte. "Configure" as a bare string
  // belongs to the last group because its fields are missing.
  const std::vector<Case> cases = {
      {frame(R"("ListRooms")"),
       R"({"result":{"Ok":{"Rooms":[{"room_id":"r1","name":"Lobby"}]}})" + tail},
      {frame(R"({"Configure":{"mode":"protected","password":"pw","invites_enabled":true}})"),
       R"({"result":{"Err":{"Access":"InvalidSettings"}})" + tail},
      {frame(R"({"UpdatePolicy":{"policy":{"mode":"open","password":null,"invites_enabled":false},)"
             R"("change_password":true}})"),
       R"({"result":{"Err":{"Access":"InvalidSettings"}})" + tail},
      {frame(R"("ListSessions")"), R"({"result":{"Err":"Unavailable"})" + tail},
      // Bytes after the frame are never read; a second request gets nothing.
      {frame(R"("RevokeAllInvites")") + frame(R"("ListRooms")"),
       R"({"result":{"Ok":"Done"})" + tail},
      {frame(""), ""},
      {frame(R"("Configure")"), ""},
      {frame("[[[["), ""},
      {header(kMaxAdminFrame + 1), ""},
  };
  auto got = with_listener<std::vector<std::string>>(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> replies;
        // Each exchange ends before the next begins, which gives the recorded commands the order
        // of the cases.
        for (const auto& c : cases) replies.push_back(co_await raw_exchange(c.request));
        co_return replies;
      },
      "https://o.example");
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Skips the four length bytes to keep the trace readable. A request of exactly four bytes
    // gives an empty string, as substr accepts a start equal to the size.
    SCOPED_TRACE(cases[i].request.substr(4, 60));
    // No reply means no bytes at all, whereas an empty frame would still be four zero bytes.
    EXPECT_EQ(got[i], cases[i].reply_body.empty() ? "" : frame(cases[i].reply_body));
  }
  // Only what the socket may forward reached the coordinator, never the policy commands.
  std::lock_guard lock(seen_->mutex);
  std::vector<std::string> names;
  for (const auto& c : seen_->commands) names.emplace_back(c.name());
  // RevokeAllInvites is not followed by ListRooms, which shows that the second frame of that
  // request was dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"ListRooms", "ListSessions", "RevokeAllInvites"}));
}

TEST_F(Listener, ClientExchangesAndReportsTransportErrors) {
  fs::path missing_path = socket_path();
  // The += operator adds no separator, so this is admin.sockx in the existing directory and only
  // the file is missing.
  missing_path += "x";
  // A slash and 200 letters exceed what sun_path can hold, so the client reports bad input and not
  // a failed connect.
  const fs::path long_path = fs::path("/") / std::string(200, 'a');
  auto results =
      with_listener<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto rooms = co_await send_admin_command(Command::ListRooms{}, socket_path());
        if (rooms) {
          std::string line(rooms->result->name());
          line += ' ';
          line += rooms->coordinator;
          out.push_back(std::move(line));
        } else {
          out.push_back(rooms.error().message());
        }
        auto missing = co_await send_admin_command(Command::ListRooms{}, missing_path);
        out.push_back(missing ? "ok" : missing.error().message());
        auto too_long = co_await send_admin_command(Command::ListRooms{}, long_path);
        out.push_back(too_long ? "ok" : too_long.error().message());
        co_return out;
      });
  std::string first = "Rooms ";
  first += kCoord;
  EXPECT_EQ(results,
            (std::vector<std::string>{first, "No such file or directory",
                                      "invalid input: path too long for a Unix socket address"}));
  // After the orderly end the socket file is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

TEST_F(Listener, SixteenIdleConnectionsHoldBackTheNextUntilOneEnds) {
  auto served = with_listener<std::string>([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    const asio::local::stream_protocol::endpoint at(socket_path().native());
    std::vector<std::unique_ptr<AdminStream>> idle;
    // These connections send nothing, so each one keeps its slot while the listener waits for a
    // frame.
    for (std::size_t i = 0; i < kMaxAdminConnections; ++i) {
      idle.push_back(std::make_unique<AdminStream>(ex));
      co_await idle.back()->async_connect(at, asio::use_awaitable);
    }
    // Gives the listener time to accept all the idle connections before the next one joins the
    // queue.
    co_await platform::runtime::sleep_for(std::chrono::milliseconds(100));
    AdminStream waiting(ex);
    // The connect succeeds without a free slot, because the kernel completes it before anyone
    // accepts. The same goes for the small write, so only the absence of a reply shows the limit.
    co_await waiting.async_connect(at, asio::use_awaitable);
    // Named because the buffer only points at it during the write.
    const std::string request = frame(R"("RevokeAllInvites")");
    co_await asio::async_write(waiting, asio::buffer(request), asio::use_awaitable);
    // No slot is free: nothing comes back while all sixteen stay open.
    auto early = co_await platform::runtime::with_timeout(read_admin_frame(waiting),
                                                          std::chrono::milliseconds(300));
    // Completion of any kind within the 300 ms fails the test, be it a frame or a closed
    // connection.
    if (early) co_return std::string("answered while sixteen were served");
    idle.front()->close();
    // The timed-out read had received no bytes, so this one still starts at a frame boundary.
    auto late = co_await read_admin_frame(waiting);
    // The remaining idle connections are still open when the listener shuts down.
    co_return late ? *late : late.error().message();
  });
  std::string expected = R"({"result":{"Ok":"Done"},"coordinator":")";
  expected += kCoord;
  // No origin was passed to with_listener, and the reply carries null for it instead of leaving
  // the field out.
  expected += R"(","origin":null})";
  EXPECT_EQ(served, expected);
}

TEST_F(ManagementSocket, ClientSeesRefusedAndClosedConnections) {
  // The directory keeps its default mode, since bind_admin_socket with its 0700 rule is not
  // involved here.
  fs::create_directories(dir_ / "run");
  int stale = raw_listener(socket_path());
  ::close(stale);
  // A socket file without a listener gives a refused connection, unlike a missing file, which is
  // reported as not found.
  auto refused = runtime_->block_on(send_admin_command(Command::Snapshot{}, socket_path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Connection refused");
  // Clears the stale file, as raw_listener could not bind over it.
  fs::remove(socket_path());

  // A server that reads the request and closes without answering.
  int fd = raw_listener(socket_path());
  // Needs its own thread because block_on occupies the test's thread, while accept waits for that
  // very client. The request is read before closing since, on Linux, closing a Unix socket with
  // unread data gives the peer a reset in place of an end of file.
  std::thread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    (void)::read(c, buf, sizeof(buf));
    ::close(c);
  });
  auto closed = runtime_->block_on(send_admin_command(Command::Snapshot{}, socket_path()));
  // Joined before the assertions: a failing ASSERT returns early, and destroying a joinable thread
  // terminates the process.
  server.join();
  ::close(fd);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "unexpected end of file");
}

// Runs `child` in a forked process as the unprivileged user; its exit status is returned.
int as_nobody(const std::function<int()>& child) {
  // The child leaves through _exit, so it runs no exit handlers and flushes no stdio buffers
  // copied from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group changes first, because the process may no longer change it once it has given up
    // root. Status 90 marks a failure here, apart from the child's own codes.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(child());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as 99.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(Listener, PeersOfAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  auto socket = socket_path();
  // The socket is private to its owner; let the other user reach it for this test only.
  auto status = with_listener<int>([&]() -> asio::awaitable<int> {
    // Passing through a directory takes execute permission on it, and connecting takes write
    // permission on the socket file. The modes are widened only after binding, which insists on
    // 0700.
    fs::permissions(dir_ / "", fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(socket.parent_path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(socket, fs::perms::all);
    const std::string req = frame(R"("ListRooms")");
    // Forked from a thread of its own: waiting here would hold the strand the listener needs.
    auto child = std::async(std::launch::async, [&] {
      return as_nobody([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
        // Status 2 means the peer never connected, so a mistake in the permissions above is not
        // taken for a refusal.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 2;
        (void)::write(fd, req.data(), req.size());
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        return n <= 0 ? 0 : 3;  // closed (or reset) without a byte
      });
    });
    // A zero wait only asks whether the child is done; the sleep gives the executor back between
    // polls, so the listener can accept the peer.
    while (child.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await platform::runtime::sleep_for(std::chrono::milliseconds(10));
    }
    int code = child.get();
    // The listener still serves its own user afterwards.
    auto ok = co_await send_admin_command(Command::ListRooms{}, socket);
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    // The result is 0 only if the foreign peer got no byte and the owner was still answered; 4
    // means the owner was not.
    co_return ok ? code : 4;
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(seen_->mutex);
  // The one command is the owner's own; the foreign peer's request never reached the coordinator.
  EXPECT_EQ(seen_->commands.size(), 1u);
}

TEST_F(ManagementSocket, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  fs::permissions(dir_ / "", fs::perms::others_exec, fs::perm_options::add);
  fs::create_directories(dir_ / "srv");
  // The other user must be able to create the socket file in this directory.
  fs::permissions(dir_ / "srv", fs::perms::all);
  const fs::path path = dir_ / "srv" / "admin.sock";
  // Carries one byte from the child once its socket listens and has its final mode.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int fd = raw_listener(path);
    ::chmod(path.c_str(), 0777);
    (void)::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[16];
    // Zero means the client hung up without sending a byte. A request that arrived here would have
    // been sent before the client had compared user IDs.
    ssize_t n = ::read(c, buf, sizeof(buf));
    ::_exit(n == 0 ? 0 : 3);  // the client must send nothing
  }
  char r;
  // Blocks until the child is ready, so the connect below cannot run ahead of its bind.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto got = runtime_->block_on(send_admin_command(Command::Snapshot{}, path));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "admin server UID differs from caller");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Completes the check: the client's error alone does not show that nothing was sent, but the
  // child's exit status does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vorn::server
