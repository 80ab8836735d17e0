#pragma once
// The file layer that gathers write-ahead-log appends into one write per commit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct sqlite3;

namespace vorandel::storage {

// Registers the layer (once) over SQLite's default file layer and returns its name for
// sqlite3_open_v2, or nullptr when it cannot be registered (then open without it).
const char* wal_write_combining_vfs();

// For benchmarks that weigh the layer: with `on` false, connections opened from then on
// get nullptr from wal_write_combining_vfs() and open on SQLite's own file layer.
void set_wal_write_combining(bool on);

// Appends SQLite made to log files, and the writes that reached them, since the start;
// `late_runs` counts commits whose bytes were still gathered when SQLite published them
// (none are expected: such bytes are written then, where an error cannot reach SQLite).
struct WalWriteCounts {
    std::uint64_t log_appends = 0;
    std::uint64_t file_writes = 0;
    std::uint64_t late_runs = 0;
};
WalWriteCounts wal_write_counts();

// Makes one write-ahead log durable from any thread, through a descriptor of its own on
// the log file: a sync through it covers every write that reached the file before it
// began, whichever descriptor made them. The descriptor lives as long as the handle.
//
// A sync fails while bytes of a commit that SQLite already published are not in the file
// (a write the layer could not report to SQLite failed): such a commit is never durable.
class LogSync {
public:
    explicit LogSync(int fd) : fd_(fd) {}
    ~LogSync();
    LogSync(const LogSync&) = delete;
    LogSync& operator=(const LogSync&) = delete;
    // 0, or the errno of the failed sync.
    [[nodiscard]] int sync() const;
    // Marks the log as missing published bytes (`error`, an errno) or whole again (0).
    void set_unwritten(int error) const { unwritten_.store(error, std::memory_order_release); }

private:
    int fd_;
    mutable std::atomic<int> unwritten_{0};
};

// The sync handle of the log that `db` writes to, once the gathered appends of that log
// have been handed to the file; nullptr when the log is not open through this layer.
// Called by the thread that uses `db`.
std::shared_ptr<const LogSync> log_sync_of(sqlite3* db);

// For tests: runs before every sync through a handle; a non-zero result (an errno) fails
// that sync instead. An empty hook removes it.
void set_log_sync_hook(std::function<int()> hook);

// Syncs the log that `db` writes to on this thread, through SQLite's own file (for
// connections whose log has no sync handle). Returns an SQLite result code.
int sync_log_now(sqlite3* db);

}  // namespace vorandel::storage
