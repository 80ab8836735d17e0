#pragma once
// Serving a folder of files: the static front end and the documentation folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorandel/api/http.hpp"

namespace vorandel::web {

class FileService {
public:
    // `mount` is the URL prefix that maps to the folder ("" for the root, "/docs-raw").
    FileService(std::filesystem::path root, std::string mount);

    // Answers GET and HEAD with the file below the folder (a directory answers its
    // index.html), 404 for anything missing or outside the folder, 405 for other methods.
    // The body is compressed (gzip or brotli) when the client accepts it and the content
    // is worth compressing.
    [[nodiscard]] api::Response handle(const api::Request& request) const;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::string mount_;
};

// Content type by file extension.
std::string content_type_for(const std::filesystem::path& file);

// Whether a response of this type and size may be compressed.
bool compressible(std::string_view content_type, std::size_t body_size);

// "br", "gzip" or "" (none) for an Accept-Encoding value.
std::string choose_encoding(std::string_view accept_encoding);

std::string gzip_compress(std::string_view data);
std::string brotli_compress(std::string_view data);

}  // namespace vorandel::web
