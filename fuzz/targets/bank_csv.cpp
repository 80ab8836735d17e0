// Fuzz target: the bank CSV reader, with the default profile, with a profile of semicolons,
// a debit/credit mark column and the optional columns set, and with one of title lines,
// alternative separators, single quotes and thousands dots; the bytes first decoded as an
// upload's are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorandel/import_export/bank/detect.hpp"
#include "vorandel/import_export/bank/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorandel::bank;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_bank_csv(text, default_bank_csv_profile(), "NL91BANK0417164300");

    static const BankCsvProfile marked = [] {
        BankCsvProfile p = default_bank_csv_profile();
        p.delimiter = ';';
        p.date_format = "%d-%m-%Y";
        p.amount_column = 2;
        p.description_column = 5;
        p.counterparty_name_column = 3;
        p.counterparty_iban_column = 4;
        p.reference_column = 6;
        p.amount_is_signed = false;
        p.credit_debit_column = 1;
        return p;
    }();
    (void)parse_bank_csv(text, marked, "NL91BANK0417164300");

    static const BankCsvProfile grouped = [] {
        BankCsvProfile p = default_bank_csv_profile();
        p.other_delimiters = ";\t";
        p.skip_lines = 1;
        p.date_format = "%d-%m-%Y";
        p.amount_column = 2;
        p.description_column = 7;
        p.counterparty_iban_column = 5;
        p.quote = '\'';
        p.thousands_mark = '.';
        return p;
    }();
    (void)detect_statement_kind("upload.csv", text, std::nullopt);
    (void)parse_bank_csv(statement_text(text), grouped, "NL91BANK0417164300");
    return 0;
}
