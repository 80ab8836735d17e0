// A company's count of the writes that changed what its receivables and payables hold moves
// with every write that changes what an item counts, whatever writes it, and not with the
// writes that leave the items as they were or belong to another company.

#include <gtest/gtest.h>

#include <string>

#include "ledger_store_fixture.hpp"

using ledger_store_testing::StoreDb;

// The cases share one store and run in order, each on the rows the earlier ones left, so
// reordering or dropping one can change what later ones touch. Only whether the count differs is
// compared, not by how much.
TEST(ItemChanges, MoveWithEveryWriteThatChangesAnItemAndNoOther) {
    StoreDb t;
    // beta repeats acme's journal id, account ids and transaction number 1, so a write matched by
    // id without its company would disturb the wrong count. Booking 1 of acme gets the item lines;
    // booking 2 gets only lines without an invoice.
    t.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memoriaal', "
           "'Memorial'), ('acme', 'VERK', 'Verkoop', 'Sales'), ('beta', 'MEMO', 'Memoriaal', 'Memorial');"
           "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
           "('acme', '1100', 'Bank', 'Balance'), ('acme', '1300', 'Debiteuren', 'Balance'), "
           "('acme', '1600', 'Crediteuren', 'Balance'), ('acme', '8000', 'Omzet', 'ProfitLoss'), "
           "('beta', '1300', 'Debiteuren', 'Balance'), ('beta', '8000', 'Omzet', 'ProfitLoss');"
           "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
           "VALUES ('acme', 1, 'MEMO', 'factuur', 3, 2025, '2025-03-10'), "
           "('acme', 2, 'MEMO', 'huur', 3, 2025, '2025-03-11'), ('beta', 1, 'MEMO', 'factuur', 3, 2025, '2025-03-10')");
    const auto count = [&](const char* company) {
        return t.scalar(std::string("SELECT item_changes FROM companies WHERE id = '") + company + "'");
    };
    // The insert cases differ in company, booking, line number, account and invoice; amount, side
    // and relation stay fixed. A null invoice becomes SQL NULL and an empty one becomes '', which
    // are separate cases below.
    const auto line = [](const char* company, int booking, int nr, const char* account, const char* invoice) {
        return std::string("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                           "effective_date, description, amount, debit_credit, relation_id, invoice_ref) VALUES ('") +
               company + "', " + std::to_string(booking) + ", " + std::to_string(nr) + ", '" + account +
               "', '2025-03-10', 'r', '100.00', 'Debit', 'R1', " + (invoice ? "'" + std::string(invoice) + "'" : "NULL") +
               ")";
    };
    struct Case {
        const char* write;
        std::string sql;
        bool moves;  // whether the count of acme moves
    };
    const Case cases[] = {
        {"an invoice line on a receivable", line("acme", 1, 1, "1300", "F1"), true},
        {"a line on a payable", line("acme", 1, 2, "1600", "I1"), true},
        {"its counter line", line("acme", 1, 3, "8000", "F1"), false},
        {"a receivable line without an invoice", line("acme", 2, 1, "1300", nullptr), false},
        {"a receivable line with an empty invoice", line("acme", 2, 2, "1300", ""), false},
        {"another company's invoice line", line("beta", 1, 1, "1300", "F1"), false},
        {"the amount of an item line", "UPDATE transaction_lines SET amount = '90.00' WHERE company_id = 'acme' AND "
                                       "transaction_id = 1 AND line_nr = 1", true},
        {"the invoice of an item line", "UPDATE transaction_lines SET invoice_ref = 'F2' WHERE company_id = 'acme' "
                                        "AND transaction_id = 1 AND line_nr = 1", true},
        {"a line moved onto a receivable", "UPDATE transaction_lines SET account_id = '1300' WHERE company_id = 'acme' "
                                           "AND transaction_id = 1 AND line_nr = 3", true},
        {"the text of an item line", "UPDATE transaction_lines SET description = 'x' WHERE company_id = 'acme' AND "
                                     "transaction_id = 1 AND line_nr = 1", false},
        {"a booking with item lines held", "UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = 1",
         true},
        {"and posted", "UPDATE transactions SET is_posted = 1 WHERE company_id = 'acme' AND id = 1", true},
        {"moved to another period", "UPDATE transactions SET period_number = 4 WHERE company_id = 'acme' AND id = 1", true},
        {"its text", "UPDATE transactions SET description = 'y' WHERE company_id = 'acme' AND id = 1", false},
        {"a booking without item lines held", "UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = 2",
         false},
        {"a journal made an opening journal", "UPDATE journals SET journal_type = 'Opening' WHERE company_id = 'acme' "
                                              "AND id = 'VERK'", true},
        {"an item line removed", "DELETE FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = 1 AND "
                                 "line_nr = 2", true},
        {"a booking with item lines removed, its lines last", "DELETE FROM transactions WHERE company_id = 'acme' AND "
                                                              "id = 1; DELETE FROM transaction_lines WHERE "
                                                              "company_id = 'acme' AND transaction_id = 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        // Both counts are read again before each write, so a case is judged on its own effect and
        // not on the total so far.
        const std::int64_t before = count("acme");
        const std::int64_t other = count("beta");
        t.exec(c.sql);
        EXPECT_EQ(count("acme") != before, c.moves);
        // The label decides here: beta is left unchecked only for the case whose text contains
        // "another company", so rewording that label would make this check fail.
        if (std::string(c.write).find("another company") == std::string::npos) EXPECT_EQ(count("beta"), other);
    }
    // beta received one invoice line and nothing else that counts, so its journal, accounts and
    // booking added nothing and the line added exactly one.
    EXPECT_EQ(count("beta"), 1);
}
