#pragma once
// An in-memory ZIP archive: entries are deflate-compressed and carry the fixed time
// 1980-01-01 00:00:00, so the same content gives the same archive.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorandel::exports {

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds one entry; the error is the writer's own text.
    std::expected<void, std::string> add(std::string_view name, std::string_view bytes);
    // Adds one entry holding the first `size` bytes of the open file `fd`. The file is read
    // (through a descriptor of its own, from its start) part by part while the archive is finished, so the
    // entry is never held in memory whole; it must not change before then.
    std::expected<void, std::string> add_file(std::string_view name, int fd, std::uint64_t size);
    // Closes the archive and answers its bytes; the writer is done afterwards.
    std::expected<std::string, std::string> finish();

private:
    std::expected<void, std::string> add_source(std::string_view name, void* entry_source);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::exports
