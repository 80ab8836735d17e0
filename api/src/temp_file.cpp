#include "vorandel/api/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorandel::api {

Result<std::shared_ptr<TempFile>> TempFile::create() {
    const char* base = std::getenv("TMPDIR");
    const std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        std::string pattern = folder + "/vorandel-answer-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // 0600
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0) return fail(CoreError::storage(std::string("temporary file: ") + std::strerror(errno)));
    return std::shared_ptr<TempFile>(new TempFile(fd));
}

TempFile::~TempFile() { ::close(fd_); }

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
