#pragma once
// The file layer that gathers write-ahead-log appends into one write per commit.

#include <cstdint>

namespace vorandel::storage {

// Registers the layer (once) over SQLite's default file layer and returns its name for
// sqlite3_open_v2, or nullptr when it cannot be registered (then open without it).
const char* wal_write_combining_vfs();

// Appends SQLite made to log files, and the writes that reached them, since the start.
struct WalWriteCounts {
    std::uint64_t log_appends = 0;
    std::uint64_t file_writes = 0;
};
WalWriteCounts wal_write_counts();

}  // namespace vorandel::storage
