#pragma once
// Test support: a real file system of a fixed size, so a test can fill a disk and give the
// space back while a server writes to it. A tmpfs is mounted on a fresh folder, in a mount
// namespace of this process where it can have one (the mount then goes with the process,
// also when it crashes); the kernel answers writes past its size with ENOSPC, exactly as a
// full disk does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorandel::test_support {

class SmallDisk {
public:
    // Mounts a file system of `bytes` (rounded up to whole pages); nullopt with the reason
    // in `why` where this machine does not let the test mount one (no root). Call it before
    // the test starts any thread: a private mount namespace can only be had then.
    static std::optional<SmallDisk> make(std::uint64_t bytes, std::string& why);
    ~SmallDisk();
    SmallDisk(SmallDisk&& other) noexcept;
    SmallDisk& operator=(SmallDisk&&) = delete;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Changes the size in place: the files stay, a larger size is space returned. False
    // when the kernel refused (a size below what the files already hold).
    bool resize(std::uint64_t bytes);
    // Bytes still free.
    [[nodiscard]] std::uint64_t free_bytes() const;

private:
    explicit SmallDisk(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace vorandel::test_support

// Skips the test where no small disk can be mounted, else declares `disk` of `bytes`.
#define VORANDEL_SMALL_DISK(disk, bytes)                                                     \
    std::string disk##_why;                                                                  \
    auto disk##_made = ::vorandel::test_support::SmallDisk::make((bytes), disk##_why);        \
    if (!disk##_made) GTEST_SKIP() << "no file system of a fixed size here: " << disk##_why; \
    auto& disk = *disk##_made
