// A thin file layer over SQLite's own that gathers the writes to a write-ahead log.
//
// SQLite appends each page to the log with two writes (a 24-byte frame header, then the
// page), so a commit of thirty pages costs sixty system calls before its one sync. This
// layer keeps consecutive appends to a log file in memory and hands them to the file in
// one write: at the write that ends a commit (the page of the frame that carries the
// database size after the commit), before the sync, before anything reads, sizes,
// truncates or closes the file, when a write does not continue the gathered run, and when
// the run reaches its cap. What reaches the disk, and when it is synced, is exactly what
// SQLite asked for; only the number of calls changes.
//
// Every write error reaches SQLite as its own layer would report it: a commit's frames
// are in the file before the write of its last frame returns, so a commit whose bytes do
// not all fit fails there (SQLite rolls it back) and never becomes visible to readers.
// Every other file (the database, the shared-memory index, temp files) passes straight
// through.

#include "wal_write_combining.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace vorandel::storage {
namespace {

constexpr const char* kVfsName = "vorandel-wal";
// Gathered bytes written out at once, at the latest.
constexpr std::size_t kRunCap = 4 * 1024 * 1024;
// The most the base layer writes in one call (its writes are below 128 KiB).
constexpr std::size_t kMaxWrite = 124 * 1024;
// Our own file-control request: hands out a log's sync handle (SQLite's requests are
// small numbers; a layer may define its own).
constexpr int kFcntlLogSync = 0x564C53;

// The log's layout: a 32-byte header, then frames of a 24-byte header and a page. A frame
// header holds the page number (bytes 0..3) and, in the last frame of a commit, the
// database size in pages after the commit (bytes 4..7, big-endian; 0 in other frames).
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

bool is_commit_frame_header(const void* data, int amount, sqlite3_int64 offset) {
    if (amount != kFrameHeaderBytes || offset < kLogHeaderBytes) return false;
    const auto* b = static_cast<const unsigned char*>(data);
    return (b[4] | b[5] | b[6] | b[7]) != 0;
}

std::atomic<std::uint64_t> g_log_writes{0};   // appends SQLite made to logs
std::atomic<std::uint64_t> g_file_writes{0};  // writes handed to the log files
std::atomic<std::uint64_t> g_late_runs{0};     // runs still gathered at a commit's publication

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

// A file of one connection; SQLite uses a connection's files from one thread at a time.
struct File {
    sqlite3_file base;      // must come first: SQLite sees this
    sqlite3_file* real;     // the base layer's file, stored right after this struct
    bool log = false;       // a write-ahead log: its appends are gathered
    std::vector<char>* run; // the gathered bytes (log files only)
    sqlite3_int64 run_offset = 0;
    // The end of the furthest write since the log's header was last written: a frame
    // header written below it rewrites a frame of the log instead of appending one.
    sqlite3_int64 end = 0;
    // A commit's last frame has begun: from its page on, every write of the log reaches the
    // file before it returns, until SQLite publishes the commit (the barrier).
    bool commit_open = false;
    // Bytes of a published commit that the file refused at the barrier, where no error can
    // be returned: kept in the run and written again before anything else is done with
    // the log; until then every call on the log and every sync of it fails.
    bool stranded = false;
    std::shared_ptr<const LogSync>* sync;  // log files only; null when none could be opened
    File* peer = nullptr;  // a database's log, or a log's database (same connection)
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int errno_of(int rc) { return (rc & 0xff) == SQLITE_FULL ? ENOSPC : EIO; }

// Writes the gathered run out. On failure the run is dropped (SQLite hears of the error
// and does not count on those bytes) unless it is stranded, when it is kept to be
// written again.
int flush(File* f) {
    if (!f->log || f->run->empty()) return SQLITE_OK;
    // The base layer takes at most kMaxWrite bytes in one call.
    const char* data = f->run->data();
    std::size_t left = f->run->size();
    sqlite3_int64 offset = f->run_offset;
    int rc = SQLITE_OK;
    while (left > 0 && rc == SQLITE_OK) {
        const std::size_t n = std::min(left, kMaxWrite);
        rc = f->real->pMethods->xWrite(f->real, data, static_cast<int>(n), offset);
        g_file_writes.fetch_add(1, std::memory_order_relaxed);
        data += n;
        left -= n;
        offset += static_cast<sqlite3_int64>(n);
    }
    if (rc != SQLITE_OK && f->stranded) return rc;
    f->run->clear();
    if (f->stranded) {
        f->stranded = false;
        if (f->sync != nullptr) (*f->sync)->set_unwritten(0);
    }
    return rc;
}

// At the barrier, for a commit SQLite is publishing: its bytes must be in the file. They
// always are (see x_write); should some be left, they are written here, and if the file
// refuses them they are kept and the log fails every call and sync until they are in.
void publish(File* log) {
    log->commit_open = false;
    if (log->run->empty()) return;
    g_late_runs.fetch_add(1, std::memory_order_relaxed);
    log->stranded = true;
    const int rc = flush(log);
    if (rc == SQLITE_OK) {
        spdlog::warn("write-ahead log: a commit's bytes were written only when it was published");
        return;
    }
    if (log->sync != nullptr) (*log->sync)->set_unwritten(errno_of(rc));
    spdlog::error("write-ahead log: a commit was published with {} bytes the file refused ({}); the log fails "
                  "until they are written",
                  log->run->size(), sqlite3_errstr(rc));
}

int x_close(sqlite3_file* file) {
    File* f = as_file(file);
    const int flushed = flush(f);
    if (f->peer != nullptr) {
        f->peer->peer = nullptr;
        f->peer = nullptr;
    }
    const int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    delete f->run;
    f->run = nullptr;
    delete f->sync;  // a sync still running elsewhere keeps its descriptor
    f->sync = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    if (!f->log) return f->real->pMethods->xWrite(f->real, data, amount, offset);
    g_log_writes.fetch_add(1, std::memory_order_relaxed);
    auto& run = *f->run;
    const bool continues = !run.empty() && offset == f->run_offset + static_cast<sqlite3_int64>(run.size());
    if (f->stranded || (!run.empty() && !continues)) {
        if (const int rc = flush(f); rc != SQLITE_OK) {
            f->commit_open = false;  // SQLite gives the commit up
            return rc;
        }
    }
    // The header of a commit's last frame opens the commit. SQLite writes that frame's
    // page right after it, and publishes the commit once its frames are written, where a
    // write error could no longer reach it: so from here on each write reaches the file
    // before it returns, and its error is SQLite's to see. Only a fresh commit header is
    // held for the page that follows it (one write for both); one that rewrites a frame
    // header of the log (SQLite corrects the checksums of a commit that wrote a page twice)
    // goes out at once, as nothing of the log may follow it before the commit is published.
    const bool commit_header = is_commit_frame_header(data, amount, offset);
    if (commit_header) f->commit_open = true;
    const bool hold = !f->commit_open || (commit_header && (continues || offset >= f->end));
    if (offset == 0) f->end = 0;  // the log starts over
    f->end = std::max(f->end, offset + amount);
    if (run.empty()) f->run_offset = offset;
    const auto* bytes = static_cast<const char*>(data);
    int rc = SQLITE_OK;
    try {
        run.insert(run.end(), bytes, bytes + amount);
        if (!hold || run.size() >= kRunCap) rc = flush(f);
    } catch (const std::bad_alloc&) {
        rc = flush(f);
        if (rc == SQLITE_OK) rc = f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    if (rc != SQLITE_OK) f->commit_open = false;
    return rc;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    File* f = as_file(file);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    File* f = as_file(file);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    File* f = as_file(file);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return as_file(file)->real->pMethods->xLock(as_file(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) {
    return as_file(file)->real->pMethods->xUnlock(as_file(file)->real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return as_file(file)->real->pMethods->xCheckReservedLock(as_file(file)->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
    File* f = as_file(file);
    if (op == SQLITE_FCNTL_VFSNAME) {
        // Let the base layer name itself, then say that this layer sits on top.
        const int rc = f->real->pMethods->xFileControl(f->real, op, arg);
        if (rc == SQLITE_OK && arg != nullptr) {
            char** name = static_cast<char**>(arg);
            char* combined = sqlite3_mprintf("%s/%z", kVfsName, *name);
            *name = combined;
        }
        return rc;
    }
    // Whatever the request, the file it concerns holds everything written so far.
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    if (op == kFcntlLogSync) {
        if (!f->log || f->sync == nullptr) return SQLITE_NOTFOUND;
        *static_cast<std::shared_ptr<const LogSync>*>(arg) = *f->sync;
        return SQLITE_OK;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* file) { return as_file(file)->real->pMethods->xSectorSize(as_file(file)->real); }
int x_device_characteristics(sqlite3_file* file) {
    return as_file(file)->real->pMethods->xDeviceCharacteristics(as_file(file)->real);
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return as_file(file)->real->pMethods->xShmMap(as_file(file)->real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return as_file(file)->real->pMethods->xShmLock(as_file(file)->real, offset, n, flags);
}
// SQLite publishes a commit to readers in the shared-memory index, with this barrier
// between the two copies of the index header; it calls it on the database file of the
// connection, whose log is its peer. Frames SQLite has not published (a large write's
// early frames) stay gathered: no reader can find them yet.
void x_shm_barrier(sqlite3_file* file) {
    File* db = as_file(file);
    if (File* log = db->peer; log != nullptr && log->commit_open) publish(log);
    db->real->pMethods->xShmBarrier(db->real);
}
int x_shm_unmap(sqlite3_file* file, int remove) {
    return as_file(file)->real->pMethods->xShmUnmap(as_file(file)->real, remove);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    File* f = as_file(file);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return as_file(file)->real->pMethods->xUnfetch(as_file(file)->real, offset, page);
}

// The methods a file gets: at most the version of the base layer's own, so that SQLite
// never calls a method the base file does not have.
sqlite3_io_methods g_methods_v3;
sqlite3_io_methods g_methods_v2;
sqlite3_io_methods g_methods_v1;

bool is_ours(const sqlite3_file* file) {
    return file->pMethods == &g_methods_v1 || file->pMethods == &g_methods_v2 || file->pMethods == &g_methods_v3;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    (void)vfs;
    File* f = as_file(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
    f->real->pMethods = nullptr;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    f->run = nullptr;
    f->run_offset = 0;
    f->end = 0;
    f->commit_open = false;
    f->stranded = false;
    f->sync = nullptr;
    f->peer = nullptr;
    const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK || f->real->pMethods == nullptr) return rc;
    if (f->log) {
        f->run = new (std::nothrow) std::vector<char>();
        if (f->run == nullptr) {
            f->log = false;  // no memory to gather in: plain writes
        } else {
            f->run->reserve(64 * 1024);
        }
        // A descriptor of our own for syncs from other threads; without one the log is
        // synced through SQLite's file only.
        if (f->log && name != nullptr) {
            const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                try {
                    f->sync = new std::shared_ptr<const LogSync>(std::make_shared<const LogSync>(fd));
                } catch (const std::bad_alloc&) {
                    ::close(fd);
                }
            }
        }
    }
    const int version = f->real->pMethods->iVersion;
    f->base.pMethods = version >= 3 ? &g_methods_v3 : version == 2 ? &g_methods_v2 : &g_methods_v1;
    // The log learns of a commit's publication through its database's barrier. (Without
    // the link every write of the log after its first commit goes straight out.)
    if (f->log && name != nullptr) {
        sqlite3_file* db = sqlite3_database_file_object(name);
        if (db != nullptr && is_ours(db)) {
            File* owner = as_file(db);
            if (owner->peer != nullptr) owner->peer->peer = nullptr;
            owner->peer = f;
            f->peer = owner;
        }
    }
    return SQLITE_OK;
}

// Everything else a file layer does is the base layer's business.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_base->xDlSym(g_base, handle, symbol); }
void x_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
    return g_base->xGetLastError != nullptr ? g_base->xGetLastError(g_base, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

void fill_methods() {
    sqlite3_io_methods m{};
    m.iVersion = 1;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    g_methods_v1 = m;
    m.iVersion = 2;
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
    g_methods_v2 = m;
    m.iVersion = 3;
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
    g_methods_v3 = m;
}

}  // namespace

namespace {
std::atomic<bool> g_layer_on{true};
}  // namespace

void set_wal_write_combining(bool on) { g_layer_on.store(on, std::memory_order_relaxed); }

const char* wal_write_combining_vfs() {
    if (!g_layer_on.load(std::memory_order_relaxed)) return nullptr;
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        g_base = sqlite3_vfs_find(nullptr);
        if (g_base == nullptr || g_base->iVersion < 2) return;
        fill_methods();
        g_vfs = sqlite3_vfs{};
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
        g_vfs.mxPathname = g_base->mxPathname;
        g_vfs.zName = kVfsName;
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full_pathname;
        g_vfs.xDlOpen = x_dl_open;
        g_vfs.xDlError = x_dl_error;
        g_vfs.xDlSym = x_dl_sym;
        g_vfs.xDlClose = x_dl_close;
        g_vfs.xRandomness = x_randomness;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_current_time;
        g_vfs.xGetLastError = x_get_last_error;
        g_vfs.xCurrentTimeInt64 = x_current_time_int64;
        registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    });
    return registered ? kVfsName : nullptr;
}

LogSync::~LogSync() { ::close(fd_); }

namespace {
std::mutex g_sync_hook_mutex;
std::function<int()> g_sync_hook;
}  // namespace

void set_log_sync_hook(std::function<int()> hook) {
    std::lock_guard lock(g_sync_hook_mutex);
    g_sync_hook = std::move(hook);
}

int LogSync::sync() const {
    std::function<int()> hook;
    {
        std::lock_guard lock(g_sync_hook_mutex);
        hook = g_sync_hook;
    }
    if (hook) {
        if (const int error = hook(); error != 0) return error;
    }
    if (const int error = unwritten_.load(std::memory_order_acquire); error != 0) return error;
    int rc = 0;
    do {
        rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

namespace {

// The log file `db` writes to, as SQLite holds it, or null when none is open.
sqlite3_file* log_file_of(sqlite3* db) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) return nullptr;
    return log != nullptr && log->pMethods != nullptr ? log : nullptr;
}

}  // namespace

std::shared_ptr<const LogSync> log_sync_of(sqlite3* db) {
    sqlite3_file* log = log_file_of(db);
    if (log == nullptr) return nullptr;
    if (!is_ours(log)) return nullptr;
    std::shared_ptr<const LogSync> handle;
    if (x_file_control(log, kFcntlLogSync, &handle) != SQLITE_OK) return nullptr;
    return handle;
}

int sync_log_now(sqlite3* db) {
    sqlite3_file* log = log_file_of(db);
    if (log == nullptr) return SQLITE_OK;  // nothing was written to a log
    return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

WalWriteCounts wal_write_counts() {
    return WalWriteCounts{g_log_writes.load(std::memory_order_relaxed), g_file_writes.load(std::memory_order_relaxed),
                          g_late_runs.load(std::memory_order_relaxed)};
}

}  // namespace vorandel::storage
