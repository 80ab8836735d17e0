// A thin file layer over SQLite's own that gathers the writes to a write-ahead log.
//
// SQLite appends each page to the log with two writes (a 24-byte frame header, then the
// page), so a commit of thirty pages costs sixty system calls before its one sync. This
// layer keeps consecutive appends to a log file in memory and hands them to the file in
// one write: before the sync, before anything reads, sizes, truncates or closes the file,
// when a write does not continue the gathered run, and when the run reaches its cap.
// What reaches the disk, and when it is synced, is exactly what SQLite asked for; only the
// number of calls changes. Every other file (the database, the shared-memory index, temp
// files) passes straight through.

#include "wal_write_combining.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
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

// The log file this thread has gathered bytes for, and every open log file. SQLite
// publishes new log frames to readers in the shared-memory index, with a barrier between
// the two copies of its header; the barrier flushes the thread's run first, so no reader
// can find a frame that is not in the file yet, whatever the sync setting.
struct File;
thread_local File* tl_pending = nullptr;
std::mutex g_open_logs_mutex;
std::set<File*> g_open_logs;

std::atomic<std::uint64_t> g_log_writes{0};   // appends SQLite made to logs
std::atomic<std::uint64_t> g_file_writes{0};  // writes handed to the log files

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

struct File {
    sqlite3_file base;      // must come first: SQLite sees this
    sqlite3_file* real;     // the base layer's file, stored right after this struct
    bool log = false;       // a write-ahead log: its appends are gathered
    std::vector<char>* run; // the gathered bytes (log files only)
    sqlite3_int64 run_offset = 0;
    std::shared_ptr<const LogSync>* sync;  // log files only; null when none could be opened
};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int flush(File* f) {
    if (tl_pending == f) tl_pending = nullptr;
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
    f->run->clear();
    return rc;
}

int x_close(sqlite3_file* file) {
    File* f = as_file(file);
    const int flushed = flush(f);
    if (f->log) {
        std::lock_guard lock(g_open_logs_mutex);
        g_open_logs.erase(f);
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
    if (!run.empty() && offset != f->run_offset + static_cast<sqlite3_int64>(run.size())) {
        if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    }
    if (run.empty()) f->run_offset = offset;
    tl_pending = f;
    const auto* bytes = static_cast<const char*>(data);
    try {
        run.insert(run.end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        if (const int rc = flush(f); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    if (run.size() >= kRunCap) return flush(f);
    return SQLITE_OK;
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
void x_shm_barrier(sqlite3_file* file) {
    if (tl_pending != nullptr) {
        std::lock_guard lock(g_open_logs_mutex);
        // A write error here surfaces at the commit's sync, which SQLite checks.
        if (g_open_logs.contains(tl_pending)) (void)flush(tl_pending);
        tl_pending = nullptr;
    }
    as_file(file)->real->pMethods->xShmBarrier(as_file(file)->real);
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

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    (void)vfs;
    File* f = as_file(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
    f->real->pMethods = nullptr;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    f->run = nullptr;
    f->run_offset = 0;
    f->sync = nullptr;
    const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK || f->real->pMethods == nullptr) return rc;
    if (f->log) {
        f->run = new (std::nothrow) std::vector<char>();
        if (f->run == nullptr) {
            f->log = false;  // no memory to gather in: plain writes
        } else {
            f->run->reserve(64 * 1024);
            std::lock_guard lock(g_open_logs_mutex);
            g_open_logs.insert(f);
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

const char* wal_write_combining_vfs() {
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
    const bool ours = log->pMethods == &g_methods_v1 || log->pMethods == &g_methods_v2 || log->pMethods == &g_methods_v3;
    if (!ours) return nullptr;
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
    return WalWriteCounts{g_log_writes.load(std::memory_order_relaxed), g_file_writes.load(std::memory_order_relaxed)};
}

}  // namespace vorandel::storage
