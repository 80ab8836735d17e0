#include "small_disk.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace vorandel::test_support {
namespace {

std::string size_option(std::uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

// A private copy of the mount table for this process, once: mounts made after it are seen
// by this process alone and end with it. Fails (and mounts stay in the shared table, to
// be removed by the destructor) once the process has threads.
bool private_mounts() {
    static const bool done = [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return done;
}

}  // namespace

std::optional<SmallDisk> SmallDisk::make(std::uint64_t bytes, std::string& why) {
    (void)private_mounts();
    std::random_device rd;
    fs::path folder;
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
        auto candidate = fs::temp_directory_path() / ("vorandel-disk-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) folder = candidate;
    }
    if (folder.empty()) {
        why = "no temporary folder";
        return std::nullopt;
    }
    if (::mount("vorandel-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size_option(bytes).c_str()) != 0) {
        why = std::string("mount: ") + std::strerror(errno);
        std::error_code ec;
        fs::remove(folder, ec);
        return std::nullopt;
    }
    return SmallDisk(folder);
}

SmallDisk::SmallDisk(SmallDisk&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

SmallDisk::~SmallDisk() {
    if (path_.empty()) return;
    // Detached at once even while a file in it is still open; the kernel frees it later.
    ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool SmallDisk::resize(std::uint64_t bytes) {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, size_option(bytes).c_str()) == 0;
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace vorandel::test_support
