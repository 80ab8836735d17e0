// One part at a time out of a multipart/form-data body.

#include "vorandel/api/collaboration/multipart_stream.hpp"

#include <utility>
#include <vector>

namespace vorandel::api::collaboration {
namespace {

// Cuts a multipart body into parts, one per call, by moving a position from delimiter to
// delimiter. The first call finds the opening delimiter; each later call starts right behind the
// delimiter that ended the previous part, reads the header lines, and takes the content up to the
// next delimiter. A call yields a part, an empty optional at the closing delimiter, or an error
// text, and the last two outcomes repeat on every further call. Header and parameter names are
// compared in ASCII lowercase.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of one parameter of a header value ("form-data; name=\"f\"; filename=...").
std::optional<std::string> header_param(std::string_view value, std::string_view wanted) {
    // Starting at the first semicolon skips the leading token, such as "form-data". A value
    // without a semicolon has no parameters and gives nullopt.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find('=', i);
        const std::size_t semi = value.find(';', i);
        // A segment without its own "=" is skipped. When no semicolon follows either, i becomes
        // npos and the loop ends.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        const std::string name = lower(trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string param;
        // Inside quotes a semicolon is ordinary text, and a backslash is dropped while the
        // character after it is kept, so a\"b reads as a"b. A missing closing quote takes the rest
        // of the value.
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                param += value[j++];
            }
            if (j < value.size()) ++j;
            i = value.find(';', j);
        } else {
            const std::size_t end = value.find(';', j);
            param = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        // The first match wins. Only the name was lowercased, so wanted must be lowercase, and the
        // value keeps its case.
        if (name == wanted) return param;
    }
    return std::nullopt;
}

}  // namespace

// Two forms are kept because the first delimiter may open the body with no line break before it,
// while later ones include theirs. Boundary "x" gives "--x" and "\r\n--x".
MultipartStream::MultipartStream(std::string_view body, std::string_view boundary)
    : body_(body), delimiter_("--" + std::string(boundary)), next_delimiter_("\r\n--" + std::string(boundary)) {}

std::expected<std::optional<FormPart>, std::string> MultipartStream::next() {
    if (failed_) return std::unexpected(*failed_);
    if (done_) return std::optional<FormPart>{};
    const auto fail = [this](std::string message) {
        // Stored before the move, so that later calls can return the same message.
        failed_ = message;
        return std::unexpected(std::move(message));
    };
    if (!started_) {
        started_ = true;
        // The first delimiter opens the form; a preamble before it is ignored.
        if (body_.starts_with(delimiter_)) {
            pos_ = delimiter_.size();
        } else {
            const std::size_t first = body_.find(next_delimiter_);
            if (first == std::string_view::npos) return fail("no boundary in the body");
            pos_ = first + next_delimiter_.size();
        }
    }
    if (body_.substr(pos_).starts_with("--")) {  // the closing delimiter
        done_ = true;
        return std::optional<FormPart>{};
    }
    while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) ++pos_;
    // Delimiters are found by prefix, so with boundary "x" a line "--xy" is matched too and ends
    // up here as an error.
    if (!body_.substr(pos_).starts_with("\r\n")) return fail("malformed boundary line");
    pos_ += 2;

    std::string_view head;
    std::size_t content_start = 0;
    if (body_.substr(pos_).starts_with("\r\n")) {  // a part without headers
        content_start = pos_ + 2;
    } else {
        const std::size_t head_end = body_.find("\r\n\r\n", pos_);
        if (head_end == std::string_view::npos) return fail("incomplete part headers");
        head = body_.substr(pos_, head_end - pos_);
        content_start = head_end + 4;
    }
    // The line break before the delimiter belongs to the delimiter, so it is not part of the data.
    // A delimiter directly at content_start gives an empty part.
    const std::size_t content_end = body_.find(next_delimiter_, content_start);
    if (content_end == std::string_view::npos) return fail("incomplete part, no closing boundary");

    FormPart part;
    std::size_t line_start = 0;
    // The head stops before its last line break, so the final line ends at head.size(). For "A:
    // 1\r\nB: 2" the lines start at 0 and 6, and the second one leaves the loop at 10.
    while (!head.empty() && line_start <= head.size()) {
        const std::size_t found = head.find("\r\n", line_start);
        const std::size_t line_end = found == std::string_view::npos ? head.size() : found;
        const std::string_view line = head.substr(line_start, line_end - line_start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string_view value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                // A missing name becomes an empty string, but a missing filename stays nullopt, so
                // it can be told apart from filename="".
                part.name = header_param(value, "name").value_or("");
                part.filename = header_param(value, "filename");
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
        }
        if (line_end >= head.size()) break;
        line_start = line_end + 2;
    }
    part.data = body_.substr(content_start, content_end - content_start);
    // Leaves the position where the next call looks for either "--" or the end of the boundary
    // line.
    pos_ = content_end + next_delimiter_.size();
    return std::optional<FormPart>(std::move(part));
}

}  // namespace vorandel::api::collaboration
