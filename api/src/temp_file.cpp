#include "vorandel/api/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorandel::api {

std::string temp_folder() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

Result<std::shared_ptr<TempFile>> TempFile::create() {
    std::string path = temp_folder() + "/" + std::string(kBodyFilePrefix) + "XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(errno)));
    return std::shared_ptr<TempFile>(new TempFile(fd, std::move(path)));
}

TempFile::~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

Result<void> TempFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace vorandel::api
