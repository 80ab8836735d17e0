#pragma once
// What the bank reader tests share: a fixture file's bytes, a one-place text edit and the
// message of a reading fault.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vorandel/import_export/bank/readers.hpp"

namespace vorandel::bank::testing {

// The bytes of tests/fixtures/bank/<name>.
inline std::string bank_fixture(const std::string& name) {
    std::ifstream in(std::string(VORANDEL_SOURCE_DIR) + "/tests/fixtures/bank/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `text` with the first `from` replaced by `to` (a failure when `from` is not there).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// "ok", or the message of the reading fault.
inline std::string import_message(const Result<BankStatementFile>& r) {
    if (r) return "ok";
    const auto* e = r.error().get<error_case::Import>();
    return e != nullptr ? e->message : r.error().to_string();
}

// An edit of a fixture and the start of the message it must be refused with.
struct FaultCase {
    const char* from;
    const char* to;
    const char* message;
};

}  // namespace vorandel::bank::testing
