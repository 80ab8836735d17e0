#pragma once
// A file of this process's user only, in the temporary folder, for answers too large to
// hold in memory (Response::body_file). It is removed when its last holder lets go.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

// Prefix of the name of every such file in the temporary folder.
inline constexpr std::string_view kBodyFilePrefix = "vorandel-answer-";

// The temporary folder: $TMPDIR, else /tmp.
std::string temp_folder();

class TempFile {
public:
    // A new empty file in temp_folder(); Storage error when none can be made.
    static Result<std::shared_ptr<TempFile>> create();

    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Appends the bytes at the end; Storage error when the disk refuses them.
    Result<void> append(std::string_view bytes);
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The open descriptor (read and write), owned by this object.
    [[nodiscard]] int descriptor() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    std::uint64_t size_ = 0;
};

}  // namespace vorandel::api
