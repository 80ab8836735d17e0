#include "vorandel/storage/temp_names.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace vorandel::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefixes[] = {
    kAnswerFilePrefix,     kUploadFilePrefix,    kSnapshotFolderPrefix, kBackupSnapshotFolderPrefix,
    kPreviewFolderPrefix,  kScenarioFolderPrefix, kOcrFolderPrefix,     kStagedRestorePrefix,
    kBackupWritePrefix,    kBackupImagePrefix,
};

std::atomic<std::uint64_t> name_counter{0};

// The start time of a process (field 22 of /proc/<pid>/stat), when it can be read.
std::optional<std::uint64_t> start_time_of(const std::string& stat_file) {
    std::ifstream in(stat_file);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces
    // and parentheses: the fields after it start behind the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 1);
    for (int field = 3;; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        const auto end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (field == 22) {
            std::uint64_t ticks = 0;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), ticks);
            if (r.ec != std::errc{} || r.ptr != value.data() + value.size()) return std::nullopt;
            return ticks;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
}

// "<pid>-<start time>-" of this process, read once (and again in a forked child).
std::string owner_mark() {
    const auto read = [] {
        return std::to_string(::getpid()) + "-" + std::to_string(start_time_of("/proc/self/stat").value_or(0)) + "-";
    };
    static const pid_t own_pid = ::getpid();
    static const std::string own = read();
    return own_pid == ::getpid() ? own : read();
}

// Reads a decimal number ended by '-' off the front of `text`.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc{} || r.ptr == text.data() || r.ptr == text.data() + text.size() || *r.ptr != '-') {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()) + 1);
    return value;
}

bool owner_runs(pid_t pid, std::uint64_t start) {
    if (const auto running_since = start_time_of("/proc/" + std::to_string(pid) + "/stat")) {
        return *running_since == start;
    }
    // Without the process table's files only the id can be asked after: a process that
    // exists is taken for the owner.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

fs::path temp_folder() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? fs::path(base) : fs::path("/tmp");
}

std::string temp_name(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name += owner_mark();
    name += std::to_string(name_counter.fetch_add(1, std::memory_order_relaxed));
    name += suffix;
    return name;
}

std::expected<fs::path, std::string> create_temp_folder(const fs::path& parent, std::string_view prefix) {
    for (int attempt = 0;; ++attempt) {
        fs::path path = parent / temp_name(prefix);
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        // A name of this process is only ever taken by a stale folder of a process
        // that had the same id and start time before a restart of the machine.
        if (errno != EEXIST || attempt >= 8) return std::unexpected(std::string(std::strerror(errno)));
    }
}

int open_unnamed_file(const fs::path& folder, std::string_view prefix) {
#ifdef O_TMPFILE
    if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) return fd;
#endif
    for (int attempt = 0;; ++attempt) {
        const fs::path path = folder / temp_name(prefix);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(path.c_str());
            return fd;
        }
        if (errno != EEXIST || attempt >= 8) return -1;
    }
}

bool is_stale_temp_name(std::string_view name) {
    for (const std::string_view prefix : kPrefixes) {
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        const auto pid = take_number(rest);
        const auto start = take_number(rest);
        if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
        return !owner_runs(static_cast<pid_t>(*pid), *start);
    }
    return false;
}

std::vector<fs::path> remove_stale_temp_files(std::span<const fs::path> folders) {
    std::vector<fs::path> removed;
    std::vector<fs::path> seen;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec)) continue;
        bool again = false;
        for (const fs::path& earlier : seen) again = again || fs::equivalent(earlier, folder, ec);
        if (again) continue;
        seen.push_back(folder);

        std::vector<fs::path> stale;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (is_stale_temp_name(it->path().filename().native())) stale.push_back(it->path());
        }
        for (const fs::path& path : stale) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
            std::error_code remove_ec;
            if (S_ISREG(st.st_mode)) {
                fs::remove(path, remove_ec);
            } else if (S_ISDIR(st.st_mode)) {
                fs::remove_all(path, remove_ec);
            } else {
                continue;  // never made by this system
            }
            if (!remove_ec) removed.push_back(path);
        }
    }
    return removed;
}

}  // namespace vorandel::storage
