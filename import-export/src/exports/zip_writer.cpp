// ZIP writing with libzip over a growing memory source.

#include "vorandel/import_export/exports/zip_writer.hpp"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorandel::exports {

namespace {

// 1980-01-01 in MS-DOS date form (year offset 0, month 1, day 1); time 00:00:00.
constexpr zip_uint16_t kDosDate = (1U << 5U) | 1U;
constexpr zip_uint16_t kDosTime = 0;

std::string error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    return text;
}

}  // namespace

struct ZipWriter::Impl {
    zip_source_t* source = nullptr;
    zip_t* archive = nullptr;
    std::string open_error;
};

ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {
    zip_error_t error;
    zip_error_init(&error);
    impl_->source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (impl_->source == nullptr) {
        impl_->open_error = error_text(&error);
        zip_error_fini(&error);
        return;
    }
    zip_source_keep(impl_->source);  // the bytes are read back after zip_close
    impl_->archive = zip_open_from_source(impl_->source, ZIP_TRUNCATE, &error);
    if (impl_->archive == nullptr) impl_->open_error = error_text(&error);
    zip_error_fini(&error);
}

ZipWriter::~ZipWriter() {
    if (impl_->archive != nullptr) zip_discard(impl_->archive);
    if (impl_->source != nullptr) zip_source_free(impl_->source);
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
    zip_source_t* entry = zip_source_buffer(impl_->archive, copy, bytes.size(), copy != nullptr ? 1 : 0);
    if (entry == nullptr) {
        std::free(copy);
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    return add_source(name, entry);
}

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

std::expected<void, std::string> ZipWriter::add_source(std::string_view name, void* entry_source) {
    auto* entry = static_cast<zip_source_t*>(entry_source);
    const zip_int64_t index =
        zip_file_add(impl_->archive, std::string(name).c_str(), entry, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(entry);
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(impl_->archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(impl_->archive, i, kDosTime, kDosDate, 0) != 0) {
        return std::unexpected(std::string(zip_strerror(impl_->archive)));
    }
    return {};
}

std::expected<std::string, std::string> ZipWriter::finish() {
    if (impl_->archive == nullptr) {
        return std::unexpected(impl_->open_error.empty() ? std::string("archive closed") : impl_->open_error);
    }
    if (zip_close(impl_->archive) != 0) {
        std::string text = zip_strerror(impl_->archive);
        zip_discard(impl_->archive);
        impl_->archive = nullptr;
        return std::unexpected(text);
    }
    impl_->archive = nullptr;
    zip_source_t* src = impl_->source;
    if (zip_source_open(src) != 0) return std::unexpected(std::string(zip_error_strerror(zip_source_error(src))));
    std::string out;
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
