#pragma once
// An in-memory ZIP archive: entries are deflate-compressed and carry the fixed time
// 1980-01-01 00:00:00, so the same content gives the same archive.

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
    // Closes the archive and answers its bytes; the writer is done afterwards.
    std::expected<std::string, std::string> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::exports
