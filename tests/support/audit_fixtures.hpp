#pragma once
// The audit files of tests/fixtures/audit, and one-place edits of them for the tests of
// the XAF and CLAIR readers and imports.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_server.hpp"

namespace vorandel::test_support {

// The fixture's text ("" when missing).
inline std::string audit_fixture(const std::string& name) {
    return read_text_file(std::filesystem::path(VORANDEL_SOURCE_DIR) / "tests/fixtures/audit" / name);
}

// The text with the first `from` replaced by `to`; a `from` the text lacks fails the test.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace vorandel::test_support
