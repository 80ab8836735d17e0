#pragma once
// What the bank reader tests share (see reader_test_support.hpp).

#include <string>

#include "reader_test_support.hpp"
#include "vorandel/import_export/bank/readers.hpp"

namespace vorandel::bank::testing {

// The bytes of tests/fixtures/bank/<name>.
inline std::string bank_fixture(const std::string& name) { return reader_testing::fixture("bank", name); }

using reader_testing::import_message;
using reader_testing::replaced;

using reader_testing::expect_faults;
using reader_testing::FaultCase;
using reader_testing::Said;

}  // namespace vorandel::bank::testing
