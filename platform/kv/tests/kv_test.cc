/*
 * Exercises the store against real files: creation, durability, rollback, ordering, refused files,
 * snapshots and use from two processes. The fixture gives each test a temporary directory of its
 * own. Control runs from Store::open to a read or write transaction, then to a table handle, and
 * from there to puts, gets and iteration; changes count only once commit() succeeds. Inner blocks
 * end one transaction, and sometimes the store, before the next step relies on that.
 */
#include "platform/kv/kv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::kv {
namespace {

namespace fs = std::filesystem;

class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the trailing XXXXXX in place, so the template has to be a mutable
    // string; afterwards it holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "kv-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the name is built here, so each test decides how the file first comes to exist.
    path_ = dir_ / (std::string("state") + std::string(kFileExtension));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // lstat() reports on a symbolic link itself instead of its target. The mask 07777 drops the file
  // type but keeps the setuid, setgid and sticky bits, so a stray one also breaks the comparison
  // with 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(KvTest, CreatesFileAndLockFileOwnerOnlyWhateverTheUmask) {
  // 0000 removes nothing from a requested mode, while 0277 would cut 0600 down to 0400, so passing
  // all three takes a mode that does not depend on the umask.
  for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // Files left from the previous round would keep their old mode and hide the effect of the new
    // mask. Removing a file that does not exist is no error.
    fs::remove(path_);
    fs::remove(Store::lock_path(path_));
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    mode_t old = ::umask(mask);
    auto store = Store::open(path_);
    ::umask(old);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(Store::lock_path(path_), dir_ / "state.mdb-lock");
    EXPECT_EQ(mode_of(path_), 0600u);
    EXPECT_EQ(mode_of(Store::lock_path(path_)), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "data.mdb")) << "no sub-directory layout";
  }
}

TEST_F(KvTest, CommittedDataSurvivesReopen) {
  {
    auto store = Store::open(path_);
    ASSERT_TRUE(store);
    auto txn = store->begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->create_table("state");
    ASSERT_TRUE(table);
    // The explicit length 9 covers seven characters of JSON, a NUL and an x. A value handled as a
    // C string would come back with only seven bytes.
    ASSERT_TRUE(txn->put(*table, "state", std::string("{\"v\":1}\0x", 9)));
    ASSERT_TRUE(txn->commit());
  }
  Options options;
  options.create = false;
  auto store = Store::open(path_, options);
  ASSERT_TRUE(store) << store.error().message();
  auto txn = store->begin_read();
  ASSERT_TRUE(txn);
  auto table = txn->open_table("state");
  ASSERT_TRUE(table);
  auto value = txn->get(*table, "state");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::string("{\"v\":1}\0x", 9));
  // A missing key is a successful lookup holding an empty optional; the outer result is kept for
  // real errors.
  auto missing = txn->get(*table, "other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(KvTest, DroppedOrAbortedWriteTransactionChangesNothing) {
  auto store = Store::open(path_);
  ASSERT_TRUE(store);
  {
    // LMDB admits one write transaction at a time, so each block must end its own before the next
    // begin_write().
    auto txn = store->begin_write();
    auto table = txn->create_table("kept");
    ASSERT_TRUE(txn->put(*table, "k", "old"));
    ASSERT_TRUE(txn->commit());
  }
  {
    auto txn = store->begin_write();
    auto table = txn->open_table("kept");
    ASSERT_TRUE(txn->put(*table, "k", "new"));
    // Creating a table belongs to the transaction as well, so it has to vanish together with the
    // changed value.
    ASSERT_TRUE(txn->create_table("dropped"));
  }  // dropped
  {
    auto txn = store->begin_write();
    auto table = txn->open_table("kept");
    ASSERT_TRUE(txn->put(*table, "k", "newer"));
    txn->abort();
    EXPECT_FALSE(txn->commit()) << "an ended transaction cannot commit";
  }
  auto txn = store->begin_read();
  auto table = txn->open_table("kept");
  ASSERT_TRUE(table);
  EXPECT_EQ(txn->get(*table, "k")->value_or(""), "old");
  auto dropped = txn->open_table("dropped");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, MDB_NOTFOUND);
  auto tables = txn->list_tables();
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, std::vector<std::string>{"kept"});
}

TEST_F(KvTest, IteratesInByteOrderCountsAndErases) {
  auto store = Store::open(path_);
  ASSERT_TRUE(store);
  auto txn = store->begin_write();
  auto table = txn->create_table("t");
  ASSERT_TRUE(table);
  // The keys go in unsorted. "\xff" comes last only if bytes compare as unsigned, "B" (0x42)
  // precedes "a" (0x61), and "a" precedes its extension "ab".
  for (std::string key : {"b", "\xff", "ab", "a", "\x01", "B"}) {
    ASSERT_TRUE(txn->put(*table, key, "v" + key));
  }
  // Writing an existing key replaces its value, so the count stays at six.
  ASSERT_TRUE(txn->put(*table, "a", "replaced"));
  EXPECT_EQ(*txn->count(*table), 6u);

  std::vector<std::string> keys;
  ASSERT_TRUE(txn->for_each(*table, [&](std::string_view k, std::string_view) {
    keys.emplace_back(k);
    return true;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"\x01", "B", "a", "ab", "b", "\xff"}));

  std::vector<std::string> first_two;
  ASSERT_TRUE(txn->for_each(*table, [&](std::string_view k, std::string_view v) {
    first_two.emplace_back(std::string(k) + "=" + std::string(v));
    // Returning false stops the walk: after the second entry 2 < 2 fails, so exactly two are seen,
    // and for_each() still reports success.
    return first_two.size() < 2;
  }));
  EXPECT_EQ(first_two, (std::vector<std::string>{"\x01=v\x01", "B=vB"}));

  EXPECT_EQ(txn->get(*table, "a")->value_or(""), "replaced");
  EXPECT_TRUE(*txn->erase(*table, "a"));
  EXPECT_FALSE(*txn->erase(*table, "a"));
  EXPECT_EQ(*txn->count(*table), 5u);
  ASSERT_TRUE(txn->commit());
}

TEST_F(KvTest, ListsTablesInByteOrder) {
  auto store = Store::open(path_);
  auto txn = store->begin_write();
  for (const char* name : {"state", "pkarr-v1", "a"}) ASSERT_TRUE(txn->create_table(name));
  ASSERT_TRUE(txn->commit());
  auto read = store->begin_read();
  EXPECT_EQ(*read->list_tables(), (std::vector<std::string>{"a", "pkarr-v1", "state"}));
  auto fresh = Store::open(dir_ / "empty.mdb");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->begin_read()->list_tables()->empty());
}

TEST_F(KvTest, WithoutCreateAMissingFileIsAnErrorAndStaysMissing) {
  Options options;
  options.create = false;
  auto store = Store::open(path_, options);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(Store::lock_path(path_)));
}

TEST_F(KvTest, EmptyFileBecomesANewDatabase) {
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Options options;
  // Turning create off rules out making a missing file, but an existing file of zero bytes is
  // still initialised.
  options.create = false;
  auto store = Store::open(path_, options);
  ASSERT_TRUE(store) << store.error().message();
  auto txn = store->begin_write();
  ASSERT_TRUE(txn->create_table("state"));
  ASSERT_TRUE(txn->commit());
  EXPECT_GT(fs::file_size(path_), 0u);
}

TEST_F(KvTest, FileThatIsNotADatabaseIsRefusedWithTheStoreText) {
  {
    std::ofstream out(path_, std::ios::binary);
    out << std::string(8192, 'x');
  }
  // The stream creates the file with a mode that depends on the umask; fixing it at 0600 leaves
  // the contents as the thing under test.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  auto store = Store::open(path_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, MDB_INVALID);
  EXPECT_EQ(store.error().message(), mdb_strerror(MDB_INVALID));
  EXPECT_EQ(fs::file_size(path_), 8192u) << "the file is left alone";
}

TEST_F(KvTest, RefusesAFileOtherThanTheOneExpected) {
  auto other = Store::open(dir_ / "other.mdb");
  ASSERT_TRUE(other);
  auto other_id = other->identity();
  ASSERT_TRUE(other_id);
  Options options;
  // The other file still exists, so its inode cannot be reused for path_ and the two identities
  // must differ.
  options.expect = *other_id;
  auto store = Store::open(path_, options);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, ESTALE);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "other.mdb").c_str(), &st), 0);
  options.expect = FileIdentity{st.st_dev, st.st_ino};
  EXPECT_TRUE(Store::open(dir_ / "other.mdb", options));
}

TEST_F(KvTest, ReadTransactionSeesASnapshot) {
  auto store = Store::open(path_);
  {
    auto txn = store->begin_write();
    auto t = txn->create_table("t");
    ASSERT_TRUE(txn->put(*t, "k", "1"));
    ASSERT_TRUE(txn->commit());
  }
  auto read = store->begin_read();
  auto t = read->open_table("t");
  ASSERT_TRUE(t);
  {
    auto txn = store->begin_write();
    // The table handle came from the read transaction, yet it serves this write and the later read
    // too.
    ASSERT_TRUE(txn->put(*t, "k", "2"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(read->get(*t, "k")->value_or(""), "1");
  // Two read transactions are now open on one thread, which LMDB permits only for environments
  // opened with MDB_NOTLS.
  auto later = store->begin_read();
  EXPECT_EQ(later->get(*t, "k")->value_or(""), "2");
}

TEST_F(KvTest, AnotherProcessSeesAndMakesCommittedChanges) {
  auto store = Store::open(path_);
  ASSERT_TRUE(store);
  {
    auto txn = store->begin_write();
    auto t = txn->create_table("t");
    ASSERT_TRUE(txn->put(*t, "parent", "1"));
    ASSERT_TRUE(txn->commit());
  }
  // The parent's write transaction has ended by now, so the child can obtain the single writer
  // slot.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit(), which skips the fixture's teardown and the exit handlers
  // copied from the parent. Its exit codes 2 to 5 tell the parent which step failed.
  if (child == 0) {
    // A process of its own opens the file afresh; it never touches the parent's handle.
    Options options;
    options.create = false;
    auto mine = Store::open(path_, options);
    if (!mine) ::_exit(2);
    auto txn = mine->begin_write();
    if (!txn) ::_exit(3);
    auto t = txn->open_table("t");
    if (!t || txn->get(*t, "parent")->value_or("") != "1") ::_exit(4);
    if (!txn->put(*t, "child", "2") || !txn->commit()) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto read = store->begin_read();
  auto t = read->open_table("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(read->get(*t, "child")->value_or(""), "2");
}

}  // namespace
}  // namespace platform::kv
