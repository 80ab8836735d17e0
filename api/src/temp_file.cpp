/*
 * Wraps a file descriptor in a shared object that closes it on destruction, with size_ as its byte
 * count. The descriptor is newly opened or adopted; append then writes to it and raises size_
 * alongside.
 */
#include "vorandel/api/temp_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorandel/storage/temp_names.hpp"

namespace vorandel::api {

std::string temp_folder() { return storage::temp_folder().string(); }

Result<std::shared_ptr<TempFile>> TempFile::create() {
    const int fd = storage::open_unnamed_file(storage::temp_folder(), storage::kAnswerFilePrefix);
    if (fd < 0) return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(errno)));
    return std::shared_ptr<TempFile>(new TempFile(fd));
}

// Takes ownership of fd at once: it is closed here when fstat fails, so the caller must not close
// it in either case.
Result<std::shared_ptr<TempFile>> TempFile::adopt(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(error)));
    }
    std::shared_ptr<TempFile> file(new TempFile(fd));
    file->size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
}

TempFile::~TempFile() { ::close(fd_); }

Result<void> TempFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(errno)));
        }
        // A write may be partial: of 10 bytes with 6 accepted, the loop goes on with 4.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Replaces the count with the real file length, covering bytes that did not pass through append.
Result<void> TempFile::take_size_from_file() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(errno)));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

}  // namespace vorandel::api
