#pragma once
// A multipart/form-data reader that hands out one part at a time, in body order, so a
// caller can store each part before the next one is looked at: a form that breaks
// further on still leaves the earlier parts handled.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel::api::collaboration {

struct FormPart {
    std::string name;                     // the field name ("" when the part names none)
    std::optional<std::string> filename;  // as sent, unchecked
    std::optional<std::string> content_type;
    std::string_view data;                // into the body given to the reader
};

class MultipartStream {
public:
    MultipartStream(std::string_view body, std::string_view boundary);

    // The next part; nullopt after the closing delimiter. The error says where the body
    // breaks the form; after an error the reader stays at that error.
    std::expected<std::optional<FormPart>, std::string> next();

private:
    std::string_view body_;
    std::string delimiter_;       // "--" boundary
    std::string next_delimiter_;  // CRLF "--" boundary
    std::size_t pos_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::optional<std::string> failed_;
};

}  // namespace vorandel::api::collaboration
