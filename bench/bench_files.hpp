#pragma once
// Files the benchmarks upload, written as the other packages and the banks write them.

#include <cstdint>
#include <string>

namespace vorandel::bench {

// Day `n` (0-based) of 2025 as year, month, day.
struct Day {
    int y, m, d;
};
Day day_of_2025(int n);
// The day as the books write it, "2025-03-01".
std::string iso(const Day& d);

// An amount of cents with a decimal comma, as Dutch bank downloads write it: "-12,05".
std::string comma_amount(std::int64_t cents);

// The head of an XAF 3.2 file of a calendar fiscal year (2025 unless given) up to its
// customers and suppliers: the header and the company's name and address,
// `<customersSuppliers>` opened.
std::string xaf_head(const std::string& company_name, int year = 2025);

// Customers XK1..XK`count` of such a file, "Klant N" at "Laan N" in Delft.
std::string xaf_customers(int count);

// An XAF 3.2 file of `lines` lines (two a transaction, numbered from 1 in one memorial
// journal) in fiscal year 2025, written compactly: sales on account with the customer
// (one of 200) and invoice, and their payments.
std::string xaf_file(std::int64_t lines, const std::string& company_name);

}  // namespace vorandel::bench
