// The Pkarr store: one table "pkarr-v1" from z-base-32 key text to the time the record was
// last written (8 bytes, big-endian seconds) followed by the packet's relay payload.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "vorn/coordinator/state.h"
#include "vorn/server/pkarr.h"

namespace vorn::server {
namespace {

namespace kv = platform::kv;

// Wraps a message as the general storage kind, which every failure here uses except the full case
// in put(), so a caller can tell a store at capacity from a broken one.
PkarrStoreError storage(std::string message) {
  return PkarrStoreError{PkarrStoreError::Kind::storage, std::move(message)};
}
PkarrStoreError from_kv(const kv::Error& error) { return storage(error.message()); }
PkarrStoreError corrupt() { return storage("corrupt Pkarr receipt"); }

struct Receipt {
  std::uint64_t stored_at = 0;
  SignedPacket packet;
};

// Reads only the 8-byte time prefix, so an expiry scan need not parse packets. A value under 8
// bytes is corrupt, while one of exactly 8 passes here with an empty payload left over.
PkarrResult<std::uint64_t> decode_pkarr_receipt_time(std::string_view value) {
  if (value.size() < 8) return tl::unexpected(corrupt());
  std::uint64_t at = 0;
  // The cast to an unsigned byte matters where char is signed, as a byte of 0x80 or above would
  // otherwise sign-extend and set the higher bits. Bytes 00 00 00 00 00 00 01 02 give 258.
  for (std::size_t i = 0; i < 8; ++i) at = (at << 8) | static_cast<std::uint8_t>(value[i]);
  return at;
}

// Rebuilds the full record. The packet is made from the row's key together with the bytes after
// the time, so key text and value must come from the same row.
PkarrResult<Receipt> decode_pkarr_receipt(std::string_view key_text, std::string_view value) {
  auto stored_at = decode_pkarr_receipt_time(value);
  if (!stored_at) return tl::unexpected(stored_at.error());
  auto key = PkarrPublicKey::parse(key_text);
  if (!key) return tl::unexpected(storage("invalid z-base-32 key"));
  auto packet = SignedPacket::from_relay_payload(*key, value.substr(8));
  if (!packet) return tl::unexpected(storage(packet.error()));
  return Receipt{*stored_at, std::move(*packet)};
}

std::string encode_receipt(std::uint64_t now, const SignedPacket& packet) {
  std::string value(8, '\0');
  // Fills from the last byte backwards, which gives the big-endian order that
  // decode_pkarr_receipt_time() expects. For 258, byte 7 becomes 02, byte 6 becomes 01 and the
  // rest stay zero.
  for (int i = 7; i >= 0; --i) {
    value[static_cast<std::size_t>(i)] = static_cast<char>(now & 0xff);
    now >>= 8;
  }
  value += packet.relay_payload();
  return value;
}

// The limit is inclusive: with a retention of 100, a record stored at 1000 is live at 1099 and
// expired at 1100.
bool is_expired(std::uint64_t stored_at, std::uint64_t now, std::uint64_t retention) {
  // A stored time ahead of the clock, as after the clock was set back, counts as age 0. Plain
  // unsigned subtraction would wrap to a huge age and expire the record at once.
  const std::uint64_t age = now > stored_at ? now - stored_at : 0;
  return age >= retention;
}

// Only gathers the keys of expired rows; put() does the erasing afterwards, so the table is not
// changed while for_each walks it. One undecodable time ends the walk and fails the call, and the
// keys found so far are dropped.
PkarrResult<std::vector<std::string>> reclaim_expired_pkarr_records(kv::WriteTransaction& txn,
                                                                    kv::Table table,
                                                                    std::uint64_t now,
                                                                    std::uint64_t retention) {
  std::vector<std::string> keys;
  std::optional<PkarrStoreError> error;
  auto visited = txn.for_each(table, [&](std::string_view key, std::string_view value) {
    auto at = decode_pkarr_receipt_time(value);
    if (!at) {
      error = at.error();
      return false;
    }
    if (is_expired(*at, now, retention)) keys.emplace_back(key);
    return true;
  });
  if (!visited) return tl::unexpected(from_kv(visited.error()));
  if (error) return tl::unexpected(*error);
  return keys;
}

// Generous and sparse: a record never takes more than two pages, so the map cannot fill
// before the capacity is reached.
std::size_t map_size_for(std::uint64_t capacity) {
  // Two 4096-byte pages per record plus 64 MiB, but not below the library default. A capacity of
  // 1000 asks for 8,192,000 + 67,108,864 = 75,300,864 bytes.
  const std::uint64_t wanted = capacity * 2 * 4096 + (std::uint64_t{64} << 20);
  return static_cast<std::size_t>(std::max<std::uint64_t>(wanted, kv::kDefaultMapSize));
}

}  // namespace

PkarrResult<std::uint64_t> system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested on the raw count, before the cast to seconds: that cast truncates toward zero, so half
  // a second before the epoch would become 0 and pass.
  if (since.count() < 0) return tl::unexpected(storage("system clock is before the Unix epoch"));
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Opens and checks the store in one write transaction, and commits only when every row decodes. A
// single bad row therefore keeps the store from opening, rather than showing up at some later
// get().
PkarrResult<std::shared_ptr<PkarrStore>> open_pkarr_store(const PkarrConfig& settings,
                                                          UnixClock clock) {
  const std::filesystem::path& path = settings.store;
  if (path.has_parent_path()) {
    if (!coordinator::create_private_directory(path.parent_path())) {
      return tl::unexpected(storage("coordinator state storage unavailable"));
    }
  }
  std::error_code ec;
  // Taken before the store is opened, since afterwards a file just created could not be told from
  // one that was already there.
  const bool existed = std::filesystem::exists(path, ec);
  if (ec) return tl::unexpected(storage(path.string() + ": " + ec.message()));
  kv::Options options;
  options.map_size = map_size_for(settings.capacity);
  auto store = kv::Store::open(path, options);
  if (!store) return tl::unexpected(from_kv(store.error()));
  auto txn = store->begin_write();
  if (!txn) return tl::unexpected(from_kv(txn.error()));
  if (existed) {
    auto tables = txn->list_tables();
    if (!tables) return tl::unexpected(from_kv(tables.error()));
    // A file that was there before must already hold the table. Without this test, create_table
    // below would add it to a database that belongs to something else.
    if (std::find(tables->begin(), tables->end(), kPkarrTable) == tables->end()) {
      return tl::unexpected(storage(
          "Pkarr database has no supported schema; refusing to initialize an existing store"));
    }
  }
  auto table = txn->create_table(kPkarrTable);
  if (!table) return tl::unexpected(from_kv(table.error()));
  std::optional<PkarrStoreError> invalid;
  auto visited = txn->for_each(*table, [&](std::string_view key, std::string_view value) {
    auto receipt = decode_pkarr_receipt(key, value);
    if (!receipt) invalid = receipt.error();
    // Returning false stops the walk at the first bad row, whose error was saved in invalid;
    // for_each itself reports only its own failures.
    return receipt.has_value();
  });
  if (!visited) return tl::unexpected(from_kv(visited.error()));
  if (invalid) return tl::unexpected(*invalid);
  // Makes a newly created table lasting, which put() and get() rely on, as they open the table and
  // do not create it.
  if (auto committed = txn->commit(); !committed) return tl::unexpected(from_kv(committed.error()));
  return std::shared_ptr<PkarrStore>(new PkarrStore(settings, std::move(*store), std::move(clock)));
}

// Looks up, makes room and writes in one write transaction. An identical packet is written again
// with the current time, which renews its retention, while a different one must be more recent
// than the stored packet.
PkarrResult<void> PkarrStore::put(const SignedPacket& packet) {
  const std::string key = packet.key().to_text();
  auto now = clock_();
  if (!now) return tl::unexpected(now.error());
  auto txn = store_.begin_write();
  if (!txn) return tl::unexpected(from_kv(txn.error()));
  auto table = txn->open_table(kPkarrTable);
  if (!table) return tl::unexpected(from_kv(table.error()));
  auto existing = txn->get(*table, key);
  if (!existing) return tl::unexpected(from_kv(existing.error()));
  if (*existing) {
    auto stored = decode_pkarr_receipt(key, **existing);
    if (!stored) return tl::unexpected(stored.error());
    const bool same = stored->packet.relay_payload() == packet.relay_payload();
    // An older packet never replaces a newer one; the caller still sees success.
    if (!same && !packet.more_recent_than(stored->packet)) return {};
  } else {
    auto count = txn->count(*table);
    if (!count) return tl::unexpected(from_kv(count.error()));
    // Checked only for a new key, because replacing a row does not raise the count. Expired rows
    // are cleared only when the store is at capacity.
    if (*count >= settings_.capacity) {
      auto expired = reclaim_expired_pkarr_records(*txn, *table, *now, settings_.retention_seconds);
      if (!expired) return tl::unexpected(expired.error());
      for (const std::string& old : *expired) {
        if (auto erased = txn->erase(*table, old); !erased) {
          return tl::unexpected(from_kv(erased.error()));
        }
      }
      count = txn->count(*table);
      if (!count) return tl::unexpected(from_kv(count.error()));
      // Can still hold after erasing if the capacity was lowered. With 10 rows, a capacity of 5
      // and 3 expired rows, 7 remain and the put is refused without a commit.
      if (*count >= settings_.capacity) {
        return tl::unexpected(
            PkarrStoreError{PkarrStoreError::Kind::full,
                            "Pkarr store is full; no expired records can be reclaimed"});
      }
    }
  }
  if (auto put = txn->put(*table, key, encode_receipt(*now, packet)); !put) {
    return tl::unexpected(from_kv(put.error()));
  }
  if (auto committed = txn->commit(); !committed) return tl::unexpected(from_kv(committed.error()));
  return {};
}

// Returns an empty optional both for an absent key and for an expired record. The expired row
// stays in the table, as this is a read transaction, until a put() at capacity clears it.
PkarrResult<std::optional<std::string>> PkarrStore::get(const PkarrPublicKey& key) {
  const std::string text = key.to_text();
  auto txn = store_.begin_read();
  if (!txn) return tl::unexpected(from_kv(txn.error()));
  auto table = txn->open_table(kPkarrTable);
  if (!table) return tl::unexpected(from_kv(table.error()));
  auto value = txn->get(*table, text);
  if (!value) return tl::unexpected(from_kv(value.error()));
  if (!*value) return std::optional<std::string>();
  // Decoded before the expiry test, so a corrupt record is reported as an error even when it is
  // past its retention.
  auto receipt = decode_pkarr_receipt(text, **value);
  if (!receipt) return tl::unexpected(receipt.error());
  auto now = clock_();
  if (!now) return tl::unexpected(now.error());
  if (is_expired(receipt->stored_at, *now, settings_.retention_seconds)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(receipt->packet.relay_payload());
}

}  // namespace vorn::server
