#pragma once
// What the audit-file reader tests share (see reader_test_support.hpp).

#include <string>

#include "reader_test_support.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"

namespace vorandel::audit::testing {

// The bytes of tests/fixtures/audit/<name>.
inline std::string audit_fixture(const std::string& name) { return reader_testing::fixture("audit", name); }

using reader_testing::expect_faults;
using reader_testing::FaultCase;
using reader_testing::import_message;
using reader_testing::replaced;

}  // namespace vorandel::audit::testing
