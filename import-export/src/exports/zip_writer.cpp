// ZIP writing with libzip over a growing memory source or an open file.

#include "vorandel/import_export/exports/zip_writer.hpp"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace vorandel::exports {

namespace {

// 1980-01-01 in MS-DOS date form (year offset 0, month 1, day 1); time 00:00:00.
constexpr zip_uint16_t kDosDate = (1U << 5U) | 1U;
// add_source sets this time and kDosDate on the entries, so their stamps do not follow the clock,
// whatever mtime stat_stored reports.
constexpr zip_uint16_t kDosTime = 0;

// Returns a copy, because the text libzip hands out belongs to `error` and may not be used after
// zip_error_fini, which the constructors call soon after.
std::string error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    return text;
}

// The archive's destination when it is written into an open file: every write goes to
// the descriptor at the position libzip asks for, so the archive is never held in memory.
struct FileSink {
    // Borrowed from the caller: neither ZIP_SOURCE_FREE nor the destructor of ZipWriter closes it.
    int fd = -1;
    std::uint64_t position = 0;  // of the next write
    std::uint64_t length = 0;    // bytes the archive holds so far
    // Kept apart from `position`, so reading back does not move the place of the next write.
    std::uint64_t read_position = 0;
    // Set up by the ZipWriter constructor that takes a descriptor and released by the destructor,
    // not by file_sink.
    zip_error_t error{};
};

// The -1 tells libzip that the command failed; it then fetches the stored codes with
// ZIP_SOURCE_ERROR. `system_code` is an errno value, or 0 where there is none.
zip_int64_t fail_with(zip_error_t* error, int zip_code, int system_code) {
    zip_error_set(error, zip_code, system_code);
    return -1;
}

// The stat of a source of `size` plain bytes, as libzip asks for it.
zip_int64_t stat_stored(void* data, zip_uint64_t len, zip_error_t* error, zip_uint64_t size) {
    // The macro checks that `len` has room for a zip_stat_t; if not, it sets `error` and gives
    // null.
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, error);
    if (st == nullptr) return -1;
    zip_stat_init(st);
    // Equal sizes and ZIP_CM_STORE describe the bytes as the source delivers them. Deflating an
    // entry is libzip's work, asked for in add_source.
    st->size = size;
    st->comp_size = size;
    st->comp_method = ZIP_CM_STORE;
    st->encryption_method = ZIP_EM_NONE;
    st->mtime = std::time(nullptr);
    // libzip trusts only the fields flagged here, so a field filled in above without its flag
    // would be ignored.
    st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    return sizeof(*st);
}

// The callback behind the archive's own source. `state` is the FileSink of the writer; the meaning
// of `data` and `len` depends on the command. READ and WRITE return a byte count, the TELL
// commands a position, and a failure returns -1 with the reason in sink->error.
zip_int64_t file_sink(void* state, void* data, zip_uint64_t len, zip_source_cmd_t command) {
    auto* sink = static_cast<FileSink*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            sink->read_position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Zero tells libzip the data has ended. The test also keeps the subtraction below from
            // wrapping.
            if (sink->read_position >= sink->length) return 0;
            // With length 100, read_position 90 and a len of 32, 10 bytes are asked for.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, sink->length - sink->read_position));
            ssize_t n = 0;
            do {
                n = ::pread(sink->fd, data, want, static_cast<off_t>(sink->read_position));
            } while (n < 0 && errno == EINTR);
            if (n < 0) return fail_with(&sink->error, ZIP_ER_READ, errno);
            // A short read is fine: the position moves by what came, and the next READ goes on
            // from there.
            sink->read_position += static_cast<std::uint64_t>(n);
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT:
            return stat_stored(data, len, &sink->error, sink->length);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink->error, data, len);
        case ZIP_SOURCE_FREE:
            // The FileSink belongs to Impl, and finish_file still reads its length after the
            // archive is closed, so it is not freed here.
            return 0;
        case ZIP_SOURCE_SEEK: {
            // `data` holds an offset and an origin (start, current, end). The helper turns them
            // into an absolute position and sets the error if that falls outside 0 to length.
            const zip_int64_t to = zip_source_seek_compute_offset(sink->read_position, sink->length, data, len,
                                                                  &sink->error);
            if (to < 0) return -1;
            sink->read_position = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(sink->read_position);
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Nothing written stays: a failed or empty archive leaves the file empty.
            if (::ftruncate(sink->fd, 0) != 0) return fail_with(&sink->error, ZIP_ER_WRITE, errno);
            // The position goes back with the length; a write at the old position would leave a
            // gap of zeros at the start of the emptied file.
            sink->position = 0;
            sink->length = 0;
            return 0;
        case ZIP_SOURCE_COMMIT_WRITE:
            // The bytes went to the descriptor with each WRITE, so nothing is left to move into
            // place.
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto* bytes = static_cast<const char*>(data);
            std::size_t left = len;
            // pwrite may take only part of the bytes, so the loop goes on with the rest until all
            // of `len` is written.
            while (left > 0) {
                const ssize_t n = ::pwrite(sink->fd, bytes, left, static_cast<off_t>(sink->position));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail_with(&sink->error, ZIP_ER_WRITE, errno);
                }
                bytes += n;
                left -= static_cast<std::size_t>(n);
                sink->position += static_cast<std::uint64_t>(n);
            }
            // A write after a seek back must not shorten the archive: with length 1000, 12 bytes
            // written at 14 leave position at 26 and length at 1000.
            sink->length = std::max(sink->length, sink->position);
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            const zip_int64_t to = zip_source_seek_compute_offset(sink->position, sink->length, data, len,
                                                                  &sink->error);
            if (to < 0) return -1;
            sink->position = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(sink->position);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            return fail_with(&sink->error, ZIP_ER_OPNOTSUPP, 0);
    }
}

// An entry whose bytes are loaded when libzip opens it to write it, and let go when it
// closes it.
struct DeferredEntry {
    // Run at ZIP_SOURCE_OPEN, during close_archive and not in add_deferred, so whatever it refers
    // to must live until then.
    ZipWriter::Loader load;
    std::uint64_t size = 0;
    std::string bytes;
    std::size_t position = 0;
    // Points at Impl::load_failure, which the deferred entries of one writer share; Impl must
    // outlive their sources.
    std::string* failure = nullptr;  // the writer's first load failure
    zip_error_t error{};
};

// libzip asks for the size with STAT, and the bytes exist only between OPEN and CLOSE. An entry
// waiting its turn costs no more than its loader.
zip_int64_t deferred_entry(void* state, void* data, zip_uint64_t len, zip_source_cmd_t command) {
    auto* entry = static_cast<DeferredEntry*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN: {
            auto loaded = entry->load();
            std::string why;
            if (!loaded) {
                why = loaded.error();
            } else if (loaded->size() != entry->size) {
                // STAT reports the size given to add_deferred, so a loader that declared 1000
                // bytes and now gives 998 is refused.
                why = "an entry changed while the archive was written";
            }
            if (!why.empty()) {
                // The first failure stays; close_archive reports it in place of libzip's general
                // read error.
                if (entry->failure != nullptr && entry->failure->empty()) *entry->failure = why;
                return fail_with(&entry->error, ZIP_ER_READ, 0);
            }
            entry->bytes = std::move(*loaded);
            entry->position = 0;
            return 0;
        }
        case ZIP_SOURCE_READ: {
            // `position` does not pass the size, so the subtraction cannot wrap. Ten bytes read
            // with a len of 8 come as 8, then 2, then 0, which ends the data.
            const std::size_t n = std::min<std::size_t>(len, entry->bytes.size() - entry->position);
            std::memcpy(data, entry->bytes.data() + entry->position, n);
            entry->position += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            // Swapping with an empty string gives the memory back; clear() may keep the capacity.
            std::string().swap(entry->bytes);
            entry->position = 0;
            return 0;
        case ZIP_SOURCE_STAT:
            return stat_stored(data, len, &entry->error, entry->size);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&entry->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&entry->error);
            // Matches the `new` in add_deferred. Once libzip has taken the source, this is the one
            // place that frees the state.
            delete entry;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The list ends at -1. No seek command is in it, so libzip reads the entry from front
            // to back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return fail_with(&entry->error, ZIP_ER_OPNOTSUPP, 0);
    }
}

}  // namespace

// `archive` is null when opening failed or after close_archive; the add methods and close_archive
// test it first. `source` outlives the archive through a reference of its own.
struct ZipWriter::Impl {
    zip_source_t* source = nullptr;
    zip_t* archive = nullptr;
    std::string open_error;
    std::unique_ptr<FileSink> sink;  // set when the archive goes into a file
    std::string load_failure;

    void open(zip_error_t* error) {
        // zip_close and zip_discard give up the archive's reference. Without this second one the
        // source would be gone when finish reads it and when the destructor frees it.
        zip_source_keep(source);  // read back (or told apart) after zip_close
        // ZIP_TRUNCATE starts an empty archive whatever the source already holds.
        archive = zip_open_from_source(source, ZIP_TRUNCATE, error);
        if (archive == nullptr) open_error = error_text(error);
    }
};

// A failure does not throw: it stays in open_error, and the first add or finish returns it.
ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {
    zip_error_t error;
    zip_error_init(&error);
    impl_->source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (impl_->source == nullptr) {
        impl_->open_error = error_text(&error);
        zip_error_fini(&error);
        return;
    }
    impl_->open(&error);
    zip_error_fini(&error);
}

// The descriptor must be writable, seekable and open until the archive is finished. It must not be
// in append mode, where Linux lets pwrite ignore the offset.
ZipWriter::ZipWriter(int fd) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::make_unique<FileSink>();
    impl_->sink->fd = fd;
    zip_error_init(&impl_->sink->error);
    zip_error_t error;
    zip_error_init(&error);
    impl_->source = zip_source_function_create(&file_sink, impl_->sink.get(), &error);
    if (impl_->source == nullptr) {
        impl_->open_error = error_text(&error);
        zip_error_fini(&error);
        return;
    }
    impl_->open(&error);
    zip_error_fini(&error);
}

// The archive goes first, since discarding it still uses the source, and the source's callback
// uses the sink. An archive that was not finished is dropped unwritten.
ZipWriter::~ZipWriter() {
    if (impl_->archive != nullptr) zip_discard(impl_->archive);
    if (impl_->source != nullptr) zip_source_free(impl_->source);
    if (impl_->sink) zip_error_fini(&impl_->sink->error);
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view bytes) {
    if (impl_->archive == nullptr) {
        return std::unexpected(impl_->open_error.empty() ? std::string("archive closed") : impl_->open_error);
    }
    // The source owns a copy of the bytes and frees it. An empty entry gets no copy: a
    // source of length 0 keeps no data, so it would never free one.
    void* copy = nullptr;
    if (!bytes.empty()) {
        copy = std::malloc(bytes.size());
        if (copy == nullptr) return std::unexpected(std::string("out of memory"));
        std::memcpy(copy, bytes.data(), bytes.size());
    }
    // The last argument 1 makes libzip release the copy with free(), which is why it comes from
    // malloc and not from new.
    zip_source_t* entry = zip_source_buffer(impl_->archive, copy, bytes.size(), copy != nullptr ? 1 : 0);
    if (entry == nullptr) {
        std::free(copy);
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    return add_source(name, entry);
}

// The contents are read in close_archive, from offset 0 for `size` bytes, so the file must keep
// them until then. The caller may close `fd` once this returns, as the source reads through its
// own descriptor.
std::expected<void, std::string> ZipWriter::add_file(std::string_view name, int fd, std::uint64_t size) {
    if (impl_->archive == nullptr) {
        return std::unexpected(impl_->open_error.empty() ? std::string("archive closed") : impl_->open_error);
    }
    // A descriptor with an offset of its own (a duplicate would share the caller's, and
    // the source reads from wherever that stands).
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) return std::unexpected(std::string("open: ") + std::strerror(errno));
    FILE* file = ::fdopen(own, "rb");
    if (file == nullptr) {
        ::close(own);
        return std::unexpected(std::string("fdopen: ") + std::strerror(errno));
    }
    // The source owns the stream and closes it.
    zip_source_t* entry = zip_source_filep(impl_->archive, file, 0, static_cast<zip_int64_t>(size));
    if (entry == nullptr) {
        std::fclose(file);
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    return add_source(name, entry);
}

std::expected<void, std::string> ZipWriter::add_deferred(std::string_view name, std::uint64_t size, Loader load) {
    if (impl_->archive == nullptr) {
        return std::unexpected(impl_->open_error.empty() ? std::string("archive closed") : impl_->open_error);
    }
    // The values follow the field order of DeferredEntry; a field added in the middle shifts them.
    auto* state = new DeferredEntry{std::move(load), size, {}, 0, &impl_->load_failure, {}};
    zip_error_init(&state->error);
    zip_source_t* entry = zip_source_function(impl_->archive, &deferred_entry, state);
    // When no source was made, ZIP_SOURCE_FREE does not come, so the state is freed here.
    if (entry == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    return add_source(name, entry);
}

// Takes over `entry_source`, success or not: the archive owns it once zip_file_add succeeds, and
// before that it is freed here. Callers must not touch it again.
std::expected<void, std::string> ZipWriter::add_source(std::string_view name, void* entry_source) {
    auto* entry = static_cast<zip_source_t*>(entry_source);
    const zip_int64_t index =
        zip_file_add(impl_->archive, std::string(name).c_str(), entry, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // ZIP_FL_OVERWRITE makes a second entry of the same name replace the first, so a repeated name
    // is no failure here.
    if (index < 0) {
        zip_source_free(entry);
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Level 0 is libzip's default level, not "no compression". The source is already the archive's
    // at this point, so a failure must not free it.
    if (zip_set_file_compression(impl_->archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(impl_->archive, i, kDosTime, kDosDate, 0) != 0) {
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    return {};
}

// The add methods only register entries; files are read, loaders run and the archive is written in
// zip_close. Failures of those steps therefore show up here.
std::expected<void, std::string> ZipWriter::close_archive() {
    if (impl_->archive == nullptr) {
        return std::unexpected(impl_->open_error.empty() ? std::string("archive closed") : impl_->open_error);
    }
    if (zip_close(impl_->archive) != 0) {
        // The text is copied before zip_discard, which frees the archive that owns it.
        std::string text = impl_->load_failure.empty() ? std::string(zip_strerror(impl_->archive)) : impl_->load_failure;
        zip_discard(impl_->archive);
        // A failed zip_close leaves the archive to be discarded; null then keeps the destructor
        // from discarding it twice.
        impl_->archive = nullptr;
        return std::unexpected(text);
    }
    // A successful zip_close has freed the archive, so the pointer may not be used again.
    impl_->archive = nullptr;
    return {};
}

std::expected<std::uint64_t, std::string> ZipWriter::finish_file() {
    if (!impl_->sink) return std::unexpected(std::string("the archive is not written into a file"));
    if (auto closed = close_archive(); !closed) {
        // Whatever part was written goes again (libzip's rollback has done so already
        // unless the failure came before it wrote).
        (void)!::ftruncate(impl_->sink->fd, 0);
        return std::unexpected(closed.error());
    }
    // The sink lives on after the close, and its length is the size of the finished archive in
    // bytes.
    return impl_->sink->length;
}

std::expected<std::string, std::string> ZipWriter::finish() {
    if (impl_->sink) return std::unexpected(std::string("the archive is written into a file"));
    if (auto closed = close_archive(); !closed) return std::unexpected(closed.error());
    zip_source_t* src = impl_->source;
    // Reading back works only after the close, when libzip has written the archive into the
    // source.
    if (zip_source_open(src) != 0) return std::unexpected(std::string(zip_error_strerror(zip_source_error(src))));
    std::string out;
    // The size is found by seeking to the end, and the second seek goes back to the start for the
    // read.
    if (zip_source_seek(src, 0, SEEK_END) == 0) {
        const zip_int64_t size = zip_source_tell(src);
        zip_source_seek(src, 0, SEEK_SET);
        if (size > 0) {
            out.resize(static_cast<std::size_t>(size));
            const zip_int64_t read = zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
            if (read != size) {
                zip_source_close(src);
                return std::unexpected(std::string("short read of the archive"));
            }
        }
    }
    zip_source_close(src);
    return out;
}

}  // namespace vorandel::exports
