#pragma once
// A ZIP archive, in memory or written into an open file: entries are deflate-compressed
// and carry the fixed time 1980-01-01 00:00:00, so the same content gives the same archive.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorandel::exports {

class ZipWriter {
public:
    // The archive is built in memory and answered by finish().
    ZipWriter();
    // The archive is written into the open file `fd` from its start, replacing what it
    // held (the descriptor stays the caller's, and must be open for reading and writing);
    // finish_file() closes it. Entries are written one after the other while it is
    // finished, so memory holds one entry's bytes at a time, not the archive.
    explicit ZipWriter(int fd);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds one entry; the error is the writer's own text.
    std::expected<void, std::string> add(std::string_view name, std::string_view bytes);
    // Adds one entry holding the first `size` bytes of the open file `fd`. The file is read
    // (through a descriptor of its own, from its start) part by part while the archive is finished, so the
    // entry is never held in memory whole; it must not change before then.
    std::expected<void, std::string> add_file(std::string_view name, int fd, std::uint64_t size);

    // Gives an entry's bytes when the archive is finished, or the reason it cannot.
    using Loader = std::function<std::expected<std::string, std::string>()>;
    // Adds one entry of `size` bytes that `load` gives only while the archive is finished;
    // its bytes are let go before the next entry is written. Entries are written in the
    // order they were added, so a loader may rely on the loaders of earlier entries having
    // run. Bytes of another length, or a failed load, fail the finish with the loader's text.
    std::expected<void, std::string> add_deferred(std::string_view name, std::uint64_t size, Loader load);

    // Closes the archive and answers its bytes; the writer is done afterwards.
    std::expected<std::string, std::string> finish();
    // Closes an archive written into a file and answers its length in bytes. A failure (a
    // full disk, a failed load) leaves the file empty.
    std::expected<std::uint64_t, std::string> finish_file();

private:
    std::expected<void, std::string> add_source(std::string_view name, void* entry_source);
    std::expected<void, std::string> close_archive();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::exports
