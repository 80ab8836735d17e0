#pragma once
// A file of this process's user only, in the temporary folder, for answers too large to
// hold in memory. It is removed when its holder lets go, unless it was handed to the HTTP
// listener as an answer's body (answer_with_file): the listener then sends it and removes it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

// The internal header by which a handler hands the listener a body file: its value is the
// file's path. The listener never writes it out; it sends only files whose name it made.
inline constexpr std::string_view kBodyFileHeader = "x-vorandel-body-file";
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
    // From now on the file stays when this object goes: someone else removes it.
    void keep() { keep_ = true; }

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    std::uint64_t size_ = 0;
    bool keep_ = false;
};

}  // namespace vorandel::api
