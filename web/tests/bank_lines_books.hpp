#pragma once
// The wholesaler's books with a bank statement in the inbox, for the tests of staged bank
// lines that follow their bookings: the chart "groothandel" with a savings account 11100
// beside the bank 11000, a CAMT.053 statement as a bank writes it, and the inbox, the
// bookings of its lines and the staged rows as the tests read them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "currency_books.hpp"

namespace vorandel::test_support::bank_lines {

using currency_books::Books;
using json = nlohmann::ordered_json;

// One entry of a statement: its amount ("121.00"), whether money came in, its day, the
// bank's own reference and the remittance text.
struct StatementEntry {
    std::string amount;
    bool received = true;
    std::string day;  // "2025-03-04"
    std::string reference;
    std::string text;
};

// A CAMT.053 day statement of account NL91BANK0417164300 with `entries`, the debtor or
// creditor of each being the customer ACME's account; its balances are not read.
inline std::string camt053(const std::vector<StatementEntry>& entries) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">\n  <BkToCstmrStmt>\n"
        "    <GrpHdr><MsgId>STMT-2025-03</MsgId><CreDtTm>2025-04-01T06:00:00</CreDtTm></GrpHdr>\n    <Stmt>\n"
        "      <Id>2025-03-NL91BANK0417164300</Id>\n"
        "      <Acct>\n        <Id><IBAN>NL91BANK0417164300</IBAN></Id>\n        <Ccy>EUR</Ccy>\n"
        "        <Ownr><Nm>Groothandel De Vries BV</Nm></Ownr>\n      </Acct>\n";
    for (const auto& e : entries) {
        const std::string party = e.received ? "Dbtr" : "Cdtr";
        out += "      <Ntry>\n        <Amt Ccy=\"EUR\">" + e.amount + "</Amt>\n        <CdtDbtInd>" +
               (e.received ? "CRDT" : "DBIT") + "</CdtDbtInd>\n        <Sts>BOOK</Sts>\n        <BookgDt><Dt>" + e.day +
               "</Dt></BookgDt>\n        <ValDt><Dt>" + e.day + "</Dt></ValDt>\n        <AcctSvcrRef>" + e.reference +
               "</AcctSvcrRef>\n        <NtryDtls><TxDtls>\n          <RltdPties><" + party + "><Nm>Acme Inc</Nm></" +
               party + "><" + party + "Acct><Id><IBAN>" + currency_books::kRelationIban + "</IBAN></Id></" + party +
               "Acct></RltdPties>\n          <RmtInf><Ustrd>" + e.text + "</Ustrd></RmtInf>\n"
               "        </TxDtls></NtryDtls>\n      </Ntry>\n";
    }
    return out + "    </Stmt>\n  </BkToCstmrStmt>\n</Document>\n";
}

// A staged line as the inbox lists it.
struct InboxLine {
    std::int64_t id = 0;
    std::string date;
    std::string amount;
    std::string direction;
    std::string description;
};

struct BankBooks : Books {
    BankBooks() {
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '11100', 'Spaarrekening', 'Balance')");
    }

    // The statement uploaded; answers its "staging" counts as "new/recognised".
    std::string upload(const std::string& statement) const {
        const HttpResult r = server.client().request("POST", "/api/v1/bank/parse",
                                                     bank_testing::multipart("maart.xml", statement), auth,
                                                     "multipart/form-data; boundary=XyZb");
        if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 300);
        const json staging = json::parse(r.body, nullptr, false)["staging"];
        return std::to_string(staging.value("new", -1)) + "/" + std::to_string(staging.value("recognised", -1));
    }

    // The inbox as GET /bank/staging lists it, and its count.
    std::vector<InboxLine> inbox() const {
        const HttpResult r = get("/api/v1/bank/staging?company_id=default");
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<InboxLine> out;
        const json listed = json::parse(r.body, nullptr, false);
        if (!listed.is_object()) return out;
        for (const auto& item : listed["items"]) {
            out.push_back({item["id"].get<std::int64_t>(), item["date"].get<std::string>(),
                           item["amount"].get<std::string>(), item["credit_debit"].get<std::string>(),
                           item["description"].get<std::string>()});
        }
        return out;
    }
    std::int64_t inbox_count() const {
        return ok(get("/api/v1/bank/staging/count?company_id=default")).value("count", std::int64_t{-1});
    }

    // POST /bank/book of one entry naming the staged line, on the bank 11000 against
    // `counter`, described `description`.
    static json book_request(const InboxLine& line, const std::string& description, const std::string& counter) {
        json entry = {{"date", line.date},
                      {"amount", line.amount},
                      {"credit_debit", line.direction},
                      {"description", description},
                      {"counter_account_id", counter},
                      {"staging_id", line.id}};
        if (counter == "13000") {
            entry["relation_id"] = "ACME";
            entry["invoice_ref"] = "F1";
        }
        return {{"company_id", "default"}, {"journal_id", "BANK"}, {"bank_account_id", "11000"},
                {"entries", json::array({entry})}};
    }

    // "status:booking" of a staged line as stored ("unbooked:-").
    std::string staged(std::int64_t line) const {
        return db_text(db, "SELECT status || ':' || IFNULL(booked_transaction_id, '-') FROM bank_staging_lines WHERE "
                           "id = " + std::to_string(line));
    }
    // The booking described so, 0 for none.
    std::int64_t booking_described(const std::string& description) const {
        return db_scalar(db, "SELECT IFNULL(MAX(id), 0) FROM transactions WHERE description = '" + description + "'");
    }
    // The balance of an account over every booking, to the cent ("0.00" when nothing stands
    // on it): the trial balances of 2025 and of this year, which holds the stornos.
    std::string held(const std::string& account) const {
        Decimal sum = balance(2025, account);
        if (const int year = currency_books::this_year(); year != 2025) sum = *sum.add(balance(year, account));
        return currency_books::cents(sum).to_string();
    }
};

}  // namespace vorandel::test_support::bank_lines
