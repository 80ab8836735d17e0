#pragma once
// Shared by the bank tests over HTTP: the statement fixtures, a multipart upload body and
// the error fields of an answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "test_server.hpp"

namespace bank_testing {

// A statement file of tests/fixtures/bank, as its bank wrote it.
inline std::string bank_fixture(const std::string& name) {
    return vorandel::test_support::read_text_file(std::filesystem::path(VORANDEL_SOURCE_DIR) / "tests/fixtures/bank" /
                                                  name);
}

// `text` with the first `from` replaced by `to`; a `from` the text lacks fails the test.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A form upload (boundary XyZb) whose part "file" carries `content`, after a part the route
// must read past.
inline std::string multipart(const std::string& file_name, const std::string& content, bool with_file_name = true) {
    std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nignored\r\n";
    body += "--XyZb\r\nContent-Disposition: form-data; name=\"file\"";
    if (with_file_name) body += "; filename=\"" + file_name + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZb--\r\n";
    return body;
}

inline std::string answer_field(const vorandel::test_support::HttpResult& r, const char* field) {
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains(field) && j[field].is_string() ? j[field].get<std::string>() : std::string();
}

inline std::string error_key(const vorandel::test_support::HttpResult& r) { return answer_field(r, "error_key"); }
inline std::string error_text(const vorandel::test_support::HttpResult& r) { return answer_field(r, "error"); }

}  // namespace bank_testing
