// The statement file of an upload: the first multipart part that carries a file name;
// every other part is ignored.
#include "vorandel/api/bank/bank.hpp"
#include "vorandel/api/multipart.hpp"

namespace vorandel::api::bank {

Result<Upload> read_upload(std::string_view content_type, std::string_view body) {
    const auto boundary = multipart_boundary(content_type);
    if (!boundary) return fail(CoreError::import("Upload error: " + std::string(kInvalidBoundary)));
    auto parts = parse_multipart(body, *boundary);
    if (!parts) return fail(CoreError::import("Upload error: " + parts.error()));
    const MultipartPart* file = first_file_part(*parts);
    if (file == nullptr || file->data.empty()) return fail(CoreError::import("No file uploaded"));
    return Upload{*file->filename, file->data};
}

}  // namespace vorandel::api::bank
