#pragma once
// A file without a name, of this process's user only, in the temporary folder: large
// answers are written into one instead of into memory, and it disappears with its last
// holder.

#include <cstdint>
#include <memory>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

class TempFile {
public:
    // A new empty file (in $TMPDIR, else /tmp); Storage error when none can be made.
    static Result<std::shared_ptr<TempFile>> create();

    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Appends the bytes at the end; Storage error when the disk refuses them.
    Result<void> append(std::string_view bytes);
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The open descriptor (read and write), owned by this object.
    [[nodiscard]] int descriptor() const { return fd_; }

private:
    explicit TempFile(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t size_ = 0;
};

}  // namespace vorandel::api
