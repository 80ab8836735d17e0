#pragma once
// A wholesaler on the chart "groothandel" that an office takes over on 1 January 2026,
// with twelve invoices still open, and its first quarter: four new invoices and two bank
// statements (CAMT.053) whose lines are booked on the bank matcher's proposals. The
// opening may come by any road (typed per invoice here, or an audit file); the quarter
// after it is the same, and at 31 March the books hold debtors 3,772.00, creditors
// 4,066.00, bank 34,017.00 and an exchange gain of 40.00.
//
// The position on 1 January: bank 25,000.00, capital 30,900.00, VAT of the last quarter
// to pay 672.00, debtors 12,259.00 and creditors 5,687.00:
//   F25-101  D101  1,210.00     F25-105  D101    968.00     P25-201  C201  1,089.00
//   F25-102  D102  1,815.00     F25-106  D102  1,694.00     P25-202  C202  2,178.00
//   F25-103  D103  2,420.00     F25-107  D105  USD 2,000.00 at 0.90 = 1,800.00
//                                                           P25-203  C201    605.00
//   F25-104  D104  1,452.00     F25-108  D105  USD 1,000.00 at 0.90 =   900.00
//                                                           P25-204  C203  1,815.00
// The quarter: sales F26-001 (D101, 4,477.00) and F26-002 (D104, 363.00), purchases P26-011
// (C201, 847.00) and P26-012 (C203, 1,210.00). January's statement receives F25-101 whole,
// 1,000.00 of F25-102, F25-103 under the number F25-130, F25-104 without a number and
// F25-107 in euros (1,840.00 at 0.92), and pays the VAT, P25-201 and 1,137.00 of P25-202;
// February and March's receives F25-105 and F26-001 and pays P25-203 and P26-011.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "currency_books.hpp"

namespace vorandel::test_support::opening_books {

using currency_books::Books;
using json = nlohmann::ordered_json;

inline constexpr int kYear = 2026;

// The customers and suppliers with the bank accounts they pay from, and the dollar's
// rates: 0.90 at the take-over, 0.92 on the day F25-107 is paid.
inline void add_relations(const Books& b) {
    db_exec(b.db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'D101', 'Bakkerij Jansen'), "
                  "('default', 'D102', 'Hotel De Linde'), ('default', 'D103', 'Restaurant Zeezicht'), "
                  "('default', 'D104', 'Cafe Het Plein'), ('default', 'D105', 'Atlantic Foods Inc'), "
                  "('default', 'C201', 'Groothandel Noord BV'), ('default', 'C202', 'Verpakking Zuid BV'), "
                  "('default', 'C203', 'Transport Oost');"
                  "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                  "('default', 'D101', 'NL91ABNA0417164300'), ('default', 'D102', 'NL69RABO0123456789'), "
                  "('default', 'D103', 'NL39RABO0300065264'), ('default', 'D104', 'NL02ABNA0123456789'), "
                  "('default', 'D105', 'DE89370400440532013000'), ('default', 'C201', 'NL13ABNA0555555555'), "
                  "('default', 'C202', 'NL27INGB0000026500')");
    b.rate("USD", "0.90", "2025-12-31");
    b.rate("USD", "0.92", "2026-01-20");
}

// How the opening's dollar invoices are typed: in euros (their value at the take-over), or
// in dollars at the take-over's rate.
enum class Dollars { InEuros, InTheirCurrency };

// The opening typed per invoice, on 1 January in period 0 of the memorial journal: one
// booking in euros, and with the dollar invoices in their currency a second one in
// dollars at 0.90 (F25-107, F25-108 against capital).
inline void type_opening(const Books& b, Dollars dollars) {
    const bool in_dollars = dollars == Dollars::InTheirCurrency;
    std::vector<EntryLine> lines = {
        {"11000", "25000.00", "Debit"},
        {"13000", "1210.00", "Debit", "D101", "F25-101"},
        {"13000", "1815.00", "Debit", "D102", "F25-102"},
        {"13000", "2420.00", "Debit", "D103", "F25-103"},
        {"13000", "1452.00", "Debit", "D104", "F25-104"},
        {"13000", "968.00", "Debit", "D101", "F25-105"},
        {"13000", "1694.00", "Debit", "D102", "F25-106"},
    };
    if (!in_dollars) {
        lines.push_back({"13000", "1800.00", "Debit", "D105", "F25-107"});
        lines.push_back({"13000", "900.00", "Debit", "D105", "F25-108"});
    }
    const std::vector<EntryLine> credits = {
        {"20000", in_dollars ? "28200.00" : "30900.00", "Credit"},
        {"15690", "672.00", "Credit"},
        {"16000", "1089.00", "Credit", "C201", "P25-201"},
        {"16000", "2178.00", "Credit", "C202", "P25-202"},
        {"16000", "605.00", "Credit", "C201", "P25-203"},
        {"16000", "1815.00", "Credit", "C203", "P25-204"},
    };
    lines.insert(lines.end(), credits.begin(), credits.end());
    b.book(memorial_entry("default", kYear, 0, "2026-01-01", lines));
    if (!in_dollars) return;
    json usd = memorial_entry("default", kYear, 0, "2026-01-01",
                              {{"13000", "2000.00", "Debit", "D105", "F25-107"},
                               {"13000", "1000.00", "Debit", "D105", "F25-108"},
                               {"20000", "3000.00", "Credit"}});
    usd["currency"] = "USD";
    usd["exchange_rate"] = "0.90";
    b.book(usd);
}

// What the matcher proposed for a statement's lines, in order: the invoice ("-" for none).
using Proposals = std::vector<std::string>;

// Uploads a statement of tests/fixtures/bank and books each line through the bank's
// booking on the matcher's proposal: its relation and invoice on the receivables or
// payables; a line it ties to no invoice on `other_account`.
inline Proposals book_statement(const Books& b, const std::string& fixture, const std::string& other_account) {
    auto upload = b.server.client().request("POST", "/api/v1/bank/parse?format=camt053",
                                            bank_testing::multipart(fixture, bank_testing::bank_fixture(fixture)),
                                            b.auth, "multipart/form-data; boundary=XyZb");
    EXPECT_EQ(upload.status, 200) << upload.body;
    const json parsed = json::parse(upload.body, nullptr, false);
    Proposals proposals;
    json entries = json::array();
    if (!parsed.is_object() || !parsed.contains("statements")) return proposals;
    for (const auto& line : parsed["statements"][0]["entries"]) {
        const bool received = line["credit_debit"] == "Credit";
        json entry = {{"date", line["date"]},
                      {"amount", line["amount"]},
                      {"credit_debit", line["credit_debit"]},
                      {"description", line["description"]}};
        if (line.contains("matched_invoice_ref")) {
            proposals.push_back(line["matched_invoice_ref"].get<std::string>());
            entry["counter_account_id"] = received ? "13000" : "16000";
            entry["relation_id"] = line["matched_relation_id"];
            entry["invoice_ref"] = line["matched_invoice_ref"];
        } else {
            proposals.push_back("-");
            entry["counter_account_id"] = other_account;
        }
        entries.push_back(std::move(entry));
    }
    const json request = {{"journal_id", "BANK"}, {"bank_account_id", "11000"}, {"entries", entries}};
    auto booked = b.post("/api/v1/bank/book", request);
    EXPECT_EQ(booked.status, 200) << booked.body;
    return proposals;
}

// The first quarter after the opening: the invoices of each month booked before the
// statement that pays them, and what the matcher proposed for January's statement and
// for February and March's. With the dollar invoices typed in euros the bookkeeper books
// by hand what F25-107's payment brought beyond its euros, as an exchange gain.
inline std::pair<Proposals, Proposals> book_first_quarter(const Books& b, Dollars dollars) {
    b.book("2026-01-22", {{"40000", "700.00", "Debit"}, {"15200", "147.00", "Debit"},
                          {"16000", "847.00", "Credit", "C201", "P26-011"}}, std::nullopt, "INKOOP");
    b.book("2026-01-26", {{"13000", "4477.00", "Debit", "D101", "F26-001"}, {"80000", "3700.00", "Credit"},
                          {"15010", "777.00", "Credit"}}, std::nullopt, "VERKOOP");
    const Proposals january = book_statement(b, "camt053_takeover_january.xml", "15690");
    if (dollars == Dollars::InEuros) {
        b.book("2026-01-31", {{"13000", "40.00", "Debit", "D105", "F25-107"}, {"80090", "40.00", "Credit"}});
    }
    b.book("2026-02-10", {{"13000", "363.00", "Debit", "D104", "F26-002"}, {"80000", "300.00", "Credit"},
                          {"15010", "63.00", "Credit"}}, std::nullopt, "VERKOOP");
    b.book("2026-03-05", {{"40000", "1000.00", "Debit"}, {"15200", "210.00", "Debit"},
                          {"16000", "1210.00", "Credit", "C203", "P26-012"}}, std::nullopt, "INKOOP");
    const Proposals later = book_statement(b, "camt053_takeover_february_march.xml", "47990");
    return {january, later};
}

// What the matcher proposed for the two statements of the quarter, line by line: every
// invoice it pays, the VAT to the tax office (no invoice) aside.
inline const std::pair<Proposals, Proposals> kQuarterProposals = {
    {"F25-101", "F25-102", "F25-103", "F25-104", "F25-107", "-", "P25-201", "P25-202"},
    {"F25-105", "P25-203", "F26-001", "P26-011"}};

// The twelve invoices open on the first day, as the lists and the reports count them.
inline void expect_first_day_figures(const Books& b) {
    EXPECT_EQ(b.open_items("debtor"),
              "F25-101 1210.00; F25-102 1815.00; F25-103 2420.00; F25-104 1452.00; F25-105 968.00; "
              "F25-106 1694.00; F25-107 1800.00; F25-108 900.00; ");
    EXPECT_EQ(b.open_items("creditor"), "P25-201 1089.00; P25-202 2178.00; P25-203 605.00; P25-204 1815.00; ");
    EXPECT_EQ(b.owed("debtors", kYear), "D101 2178.00; D102 3509.00; D103 2420.00; D104 1452.00; "
                                        "D105 2700.00; total 12259.00");
    EXPECT_EQ(b.owed("creditors", kYear), "C201 1694.00; C202 2178.00; C203 1815.00; total 5687.00");
}

// The books at 31 March, as every report and list states them (the forecast's weeks start
// today, so every item falls in them).
inline void expect_march_figures(const Books& b) {
    EXPECT_EQ(b.open_items("debtor"), "F26-002 363.00; F25-102 815.00; F25-106 1694.00; F25-108 900.00; ");
    EXPECT_EQ(b.open_items("creditor"), "P26-012 1210.00; P25-202 1041.00; P25-204 1815.00; ");
    EXPECT_EQ(b.owed("debtors", kYear), "D102 2509.00; D104 363.00; D105 900.00; total 3772.00");
    EXPECT_EQ(b.owed("creditors", kYear), "C202 1041.00; C203 3025.00; total 4066.00");
    EXPECT_EQ(b.aged("debtors", kYear), "D102 2509.00; D104 363.00; D105 900.00; total 3772.00");
    EXPECT_EQ(b.aged("creditors", kYear), "C202 1041.00; C203 3025.00; total 4066.00");
    const json summary = b.ok(b.get("/api/v1/bank/open-items/summary?company_id=default"));
    Decimal summed;
    for (const auto& item : summary["items"]) summed = *summed.add(*Decimal::parse(item["total_open"].get<std::string>()));
    EXPECT_EQ(summed.to_string(), "3772.00");
    // The forecast expects the open receivables in and the open payables out.
    const json forecast = b.ok(b.get(b.report("liquidity-forecast", "payment_days=30")));
    Decimal in, out;
    for (const auto& week : forecast["items"]) {
        in = *in.add(*Decimal::parse(week["inflow"].get<std::string>()));
        out = *out.add(*Decimal::parse(week["outflow"].get<std::string>()));
    }
    EXPECT_EQ(in.to_string() + " " + out.to_string(), "3772.00 4066.00");
    EXPECT_EQ(b.balance(kYear, "11000").to_string(), "34017.00");
    EXPECT_EQ(b.balance(kYear, "13000").to_string(), "3772.00");
    EXPECT_EQ(b.balance(kYear, "16000").to_string(), "-4066.00");
    EXPECT_EQ(b.balance(kYear, "80090").to_string(), "-40.00");
}

}  // namespace vorandel::test_support::opening_books
