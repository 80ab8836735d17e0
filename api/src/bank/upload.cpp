// The statement file of an upload: the first multipart part that carries a file name;
// every other part is ignored.
#include <algorithm>

#include "vorandel/api/bank/bank.hpp"
#include "vorandel/api/multipart.hpp"

namespace vorandel::api::bank {

Result<Upload> read_upload(std::string_view content_type, std::string_view body) {
    const auto boundary = multipart_boundary(content_type);
    if (!boundary) return fail(CoreError::import("Upload error: " + std::string(kInvalidBoundary)));
    auto parts = parse_multipart_views(body, *boundary);
    if (!parts) return fail(CoreError::import("Upload error: " + parts.error()));
    const auto file = std::find_if(parts->begin(), parts->end(), [](const auto& p) { return p.filename.has_value(); });
    if (file == parts->end() || file->data.empty()) return fail(CoreError::import("No file uploaded"));
    return Upload{*file->filename, file->data};
}

}  // namespace vorandel::api::bank
