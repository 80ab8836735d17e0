/*
 * Pins the JSON text of an entry, a statement and a whole file. One parsed MT940 message supplies
 * the data, and its entry is edited in place between checks, so their order matters.
 */
#include <gtest/gtest.h>

#include "vorandel/import_export/bank/readers.hpp"

using namespace vorandel;
using namespace vorandel::bank;

TEST(BankJson, KeyOrderNullsAndOptionalKeys) {
    auto f = parse_mt940(":20:X\n:25:NL91BANK0417164300EUR\n:60F:C230101EUR0,\n:61:2301150116D12,50NTRFNONREF//B3A15XY\n"
                         ":86:Koffie \"x\"\n:62F:D230115EUR12,50\n-\n");
    ASSERT_TRUE(f);
    auto& e = f->statements.at(0).entries.at(0);
    e.matched_account_id = "47990";
    // Must print as 0.1; the float widened to double would show as 0.10000000149.
    e.match_confidence = 0.1F;
    EXPECT_EQ(bank_entry_json(e),
              "{\"entry_id\":\"B3A15XY\",\"date\":\"2023-01-16\",\"value_date\":\"2023-01-15\",\"amount\":\"12.50\","
              "\"credit_debit\":\"Debit\",\"counterparty_name\":null,\"counterparty_iban\":null,"
              "\"counterparty_bic\":null,\"description\":\"Koffie \\\"x\\\"\",\"reference\":null,"
              "\"transaction_type\":null,\"matched_relation_id\":null,\"matched_account_id\":\"47990\","
              "\"match_confidence\":0.1,\"booked\":false}");
    // Unset fields above are written as null, but this key is left out until set and then comes
    // last.
    e.matched_invoice_ref = "F1";
    EXPECT_TRUE(bank_entry_json(e).ends_with("\"booked\":false,\"matched_invoice_ref\":\"F1\"}"));
    EXPECT_EQ(bank_statement_file_json(BankStatementFile{{}, SourceFormat::Camt053}),
              "{\"statements\":[],\"source_format\":\"Camt053\"}");
    // The D mark makes the closing balance negative, and from_date is the booking day, the 16th,
    // not the value date.
    const auto s = bank_statement_json(f->statements.at(0));
    EXPECT_TRUE(s.starts_with("{\"account_iban\":\"NL91BANK0417164300\",\"account_name\":null,\"currency\":\"EUR\","
                              "\"opening_balance\":\"0\",\"closing_balance\":\"-12.50\",\"from_date\":\"2023-01-16\""));
}
