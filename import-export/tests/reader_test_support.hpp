#pragma once
// What the file reader tests share: a fixture file's bytes, a one-place text edit and the
// message of a reading fault.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::reader_testing {

// The bytes of tests/fixtures/<folder>/<name>.
inline std::string fixture(const std::string& folder, const std::string& name) {
    std::ifstream in(std::string(VORANDEL_SOURCE_DIR) + "/tests/fixtures/" + folder + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << folder << "/" << name;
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
template <class T>
std::string import_message(const Result<T>& r) {
    if (r) return "ok";
    const auto* e = r.error().template get<error_case::Import>();
    return e != nullptr ? e->message : r.error().to_string();
}

// An edit of a fixture and the message the edited file must be read with: a fault's
// message, or "ok".
struct FaultCase {
    const char* from;
    const char* to;
    const char* message;
};

// Where a case's message must stand in what the reader says.
enum class Said : bool { AtTheStart, Anywhere };

// Reads each case's edit of `base` with `read` and checks the message it gives.
template <class Read, std::size_t N>
void expect_faults(const std::string& base, const FaultCase (&cases)[N], Read read, Said said = Said::AtTheStart) {
    for (const auto& c : cases) {
        const std::string got = import_message(read(replaced(base, c.from, c.to)));
        const std::string want = c.message;
        if (said == Said::AtTheStart) {
            EXPECT_EQ(got.substr(0, want.size()), want) << c.to << " -> " << got;
        } else {
            EXPECT_NE(got.find(want), std::string::npos) << c.to << " -> " << got;
        }
    }
}

}  // namespace vorandel::reader_testing
