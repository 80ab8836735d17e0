#pragma once
// A file of this process's user only, in the temporary folder, for answers too large to
// hold in memory (Response::body_file). It has no name, so it goes when its last holder
// lets go, and with the process when that is killed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

// The temporary folder: $TMPDIR, else /tmp.
std::string temp_folder();

class TempFile {
public:
    // A new empty file in temp_folder(); Storage error when none can be made.
    static Result<std::shared_ptr<TempFile>> create();
    // Takes over `fd`, an open descriptor of a file of this process's user whose name is
    // gone (or that never had one), with the file's bytes as they are now. The descriptor
    // is closed, also on failure: a Storage error when its size cannot be read.
    static Result<std::shared_ptr<TempFile>> adopt(int fd);

    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Appends the bytes at the end; Storage error when the disk refuses them.
    Result<void> append(std::string_view bytes);
    // Takes the file's length as its size, after it was written through descriptor() in
    // place of append(); Storage error when the file cannot be looked at.
    Result<void> take_size_from_file();
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The open descriptor (read and write), owned by this object.
    [[nodiscard]] int descriptor() const { return fd_; }

private:
    explicit TempFile(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t size_ = 0;
};

}  // namespace vorandel::api
