// Peppol upload over HTTP: the booking proposal, the supplier match, the errors, and that
// nothing is stored.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "vorandel/ledger/decimal.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

std::string invoice(const std::string& name = "invoice_f2024_17.xml") {
    return read_text_file(std::filesystem::path(VORANDEL_SOURCE_DIR) / "tests/fixtures/audit" / name);
}

std::string multipart(const std::string& content, const std::string& field = "file") {
    return "--XyZb\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n--XyZb\r\nContent-Disposition: "
           "form-data; name=\"" +
           field + "\"; filename=\"f.xml\"\r\nContent-Type: application/xml\r\n\r\n" + content + "\r\n--XyZb--\r\n";
}

// A document in the Standard Business Document envelope an access point delivers it in,
// its elements under `prefix` ("" for the default namespace).
std::string in_envelope(const std::string& payload, const std::string& prefix = "sh") {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    std::string document = payload;
    if (document.starts_with("<?xml")) document.erase(0, document.find("?>") + 2);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + "StandardBusinessDocument " + ns +
           "=\"http://www.unece.org/cefact/namespaces/StandardBusinessDocumentHeader\">\n<" + p +
           "StandardBusinessDocumentHeader><" + p + "HeaderVersion>1.0</" + p + "HeaderVersion><" + p +
           "Sender><" + p + "Identifier Authority=\"iso6523-actorid-upis\">0106:12345678</" + p + "Identifier></" +
           p + "Sender><" + p + "Receiver><" + p + "Identifier Authority=\"iso6523-actorid-upis\">0106:87654321</" +
           p + "Identifier></" + p + "Receiver><" + p + "DocumentIdentification><" + p +
           "Standard>urn:oasis:names:specification:ubl:schema:xsd:Invoice-2</" + p + "Standard><" + p +
           "TypeVersion>2.1</" + p + "TypeVersion><" + p + "InstanceIdentifier>f2024-17</" + p +
           "InstanceIdentifier><" + p + "Type>Invoice</" + p + "Type><" + p +
           "CreationDateAndTime>2024-03-15T10:00:00Z</" + p + "CreationDateAndTime></" + p +
           "DocumentIdentification></" + p + "StandardBusinessDocumentHeader>\n" + document + "\n</" + p +
           "StandardBusinessDocument>\n";
}

class Peppol : public ::testing::Test {
protected:
    Peppol() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    HttpResult upload(const std::string& body, const TestUser* user = nullptr) const {
        return server_.client().request("POST", "/api/v1/peppol/upload", body, session_headers(user ? *user : admin_),
                                        "multipart/form-data; boundary=XyZb");
    }

    [[nodiscard]] std::int64_t stored() const {
        return db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions");
    }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

}  // namespace

TEST_F(Peppol, InvoiceBecomesABookingProposal) {
    const auto before = db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions");
    const auto r = upload(multipart(invoice()));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["document_type"], "invoice");
    EXPECT_EQ(j["filename"], "f.xml");
    EXPECT_EQ(j["matched_relation"], nullptr);
    EXPECT_EQ(j["new_relation_suggestion"]["vat_number"], "NL001234567B01");
    EXPECT_EQ(j["attachments"][0]["mime_code"], "application/pdf");
    EXPECT_EQ(j["draft"]["description"], "Factuur: Leverancier BV \xE2\x80\x94 F-2024-17");
    EXPECT_EQ(j["draft"]["date"], "2024-03-15");
    const auto& lines = j["draft"]["lines"];
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0]["account_id"], "47990");
    EXPECT_EQ(lines[0]["amount"], "100.00");
    EXPECT_EQ(lines[0]["debit_credit"], "Debit");
    // No input VAT account saved and no chart: box 5b of the built-in default mapping.
    EXPECT_EQ(lines[1]["account_id"], "15220");
    EXPECT_EQ(lines[1]["description"], "BTW voorbelasting");
    EXPECT_EQ(lines[1]["amount"], "21.00");
    EXPECT_EQ(lines[1]["debit_credit"], "Debit");
    EXPECT_FALSE(lines[1].contains("vat_percent"));
    EXPECT_EQ(lines[2]["line_nr"], 3);
    EXPECT_EQ(lines[2]["account_id"], "16000");
    EXPECT_EQ(lines[2]["description"], "Crediteur: Leverancier BV");
    EXPECT_EQ(lines[2]["amount"], "121.00");
    EXPECT_EQ(lines[2]["debit_credit"], "Credit");
    EXPECT_EQ(lines[2]["invoice_ref"], "F-2024-17");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions"),
              before);

    // A relation with the supplier's VAT id is matched, whatever its name.
    db_exec(db_, "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) VALUES "
                 "('default', 'LEV1', 'Andere naam', 'NL', 'NL001234567B01')");
    const auto matched = json::parse(upload(multipart(invoice())).body);
    EXPECT_EQ(matched["matched_relation"]["id"], "LEV1");
    EXPECT_EQ(matched["new_relation_suggestion"], nullptr);
    EXPECT_EQ(matched["draft"]["lines"][2]["relation_id"], "LEV1");
}

TEST_F(Peppol, RefusalsCarryTheirKeys) {
    struct Case {
        std::string body;
        std::string key;
        std::string error;
    };
    auto xxe = invoice();
    xxe.replace(xxe.find("<Invoice "), 9, "<!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n<Invoice ");
    xxe.replace(xxe.find("Levering maart"), 14, "&x;");
    const Case cases[] = {
        {multipart("<Invoice/>"), "error.peppol.parse", "error.peppol.parse|Ontbrekend veld: ID"},
        {multipart(invoice(), "File"), "error.peppol.no_file", "error.peppol.no_file"},
        {multipart(xxe), "error.peppol.parse", ""},
    };
    for (const auto& c : cases) {
        const auto r = upload(c.body);
        EXPECT_EQ(r.status, 400) << c.key;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["error_key"], c.key);
        if (!c.error.empty()) {
            EXPECT_EQ(j["error"], c.error);
        }
        EXPECT_EQ(r.body.find("raw_xml"), std::string::npos);
    }
    const auto clerk = create_user_with_session(db_, "clerk", {}, {"default"});
    const auto denied = upload(multipart(invoice()), &clerk);
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
}

// An invoice whose amount due contradicts its lines and tax, whose rate does not read, or
// that is nested millions deep is refused with the place named; nothing is stored.
TEST_F(Peppol, InvoicesThatCannotBeReadExactlyAreRefused) {
    const auto stored = [&] {
        return db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions");
    };
    const auto before = stored();
    auto contradicting = invoice();
    contradicting.replace(contradicting.find(">121.00</cbc:PayableAmount>"), 7, ">-99999.99");
    auto comma_rate = invoice();
    comma_rate.replace(comma_rate.find("<cbc:Percent>21<"), 16, "<cbc:Percent>21,0<");
    std::string deep = invoice();
    std::string chain;
    chain.reserve(3'400'000 * 7);
    for (int i = 0; i < 3'400'000; ++i) chain += "<d>";
    for (int i = 0; i < 3'400'000; ++i) chain += "</d>";
    deep.insert(deep.find("<cbc:ID>F-2024-17"), chain);
    struct Case {
        const std::string* text;
        std::string error_start;
    };
    const Case cases[] = {
        {&contradicting,
         "error.peppol.parse|Tegenstrijdige bedragen: PayableAmount -99999.99 is niet TaxInclusiveAmount - "
         "PrepaidAmount + PayableRoundingAmount = 121.00"},
        {&comma_rate, "error.peppol.parse|Ongeldig getal: 21,0 (InvoiceLine 1/ClassifiedTaxCategory/Percent)"},
        {&deep, "error.peppol.parse|XML-parsefout: elements nested deeper than 256 levels at line "},
    };
    for (const auto& c : cases) {
        const auto r = upload(multipart(*c.text));
        EXPECT_EQ(r.status, 400) << c.error_start;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["error_key"], "error.peppol.parse");
        EXPECT_TRUE(j["error"].get<std::string>().starts_with(c.error_start)) << j["error"];
    }
    EXPECT_EQ(stored(), before);
}

// Every document whose totals agree gives a proposal whose sides agree, with its
// allowances, charges, prepaid and rounding amounts on lines of their own and the amount
// due on the creditor line; the proposal books as it stands through the booking route.
TEST_F(Peppol, EveryProposalBalancesAndBooks) {
    db_exec(db_, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                 "('default', '47990', 'Kosten', 'ProfitLoss'), ('default', '15220', 'Voorbelasting', 'Balance'), "
                 "('default', '16000', 'Crediteuren', 'Balance');"
                 "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                 "('default', 'INK', 'Inkoop', 'Purchase');"
                 "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) VALUES "
                 "('default', 'KVARN', 'Kvarn', 'SE', 'SE556677889901')");
    struct Case {
        const char* file;
        const char* date;
        const char* matched;  // "" for none
        // Lines as "description|amount|side", in order.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"invoice_f2024_17.xml", "2024-03-15", "",
         {"Kantoorartikelen|100.00|Debit", "BTW voorbelasting|21.00|Debit", "Crediteur: Leverancier BV|121.00|Credit"}},
        {"invoice_allowances.xml", "2025-03-03", "",
         {"Tarwebloem|200.00|Debit", "Gist|50.00|Debit", "Korting: Staffelkorting|10.00|Credit",
          "Toeslag: Vracht|5.00|Debit", "BTW voorbelasting|51.45|Debit", "Afronding|0.05|Debit",
          "Vooruitbetaald: Meelfabriek Zuid|100.00|Credit", "Crediteur: Meelfabriek Zuid|196.50|Credit"}},
        {"credit_note_se.xml", "2025-02-10", "KVARN",
         {"R\xC3\xA5gmj\xC3\xB6l|100.00|Credit", "BTW voorbelasting|25.00|Credit",
          "Crediteur: Kvarn Svensson AB|125.00|Debit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = upload(multipart(invoice(c.file)));
        ASSERT_EQ(r.status, 200) << r.body;
        const auto j = json::parse(r.body);
        const auto& draft = j["draft"];
        EXPECT_EQ(draft["date"], c.date);
        EXPECT_EQ(j["matched_relation"].is_null() ? std::string() : j["matched_relation"]["id"].get<std::string>(),
                  c.matched);
        std::vector<std::string> got;
        Decimal debit;
        Decimal credit;
        for (const auto& l : draft["lines"]) {
            got.push_back(l["description"].get<std::string>() + "|" + l["amount"].get<std::string>() + "|" +
                          l["debit_credit"].get<std::string>());
            const auto amount = *Decimal::parse(l["amount"].get<std::string>());
            (l["debit_credit"] == "Debit" ? debit : credit) = *(l["debit_credit"] == "Debit" ? debit : credit).add(amount);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(debit, credit);

        json lines = json::array();
        for (const auto& l : draft["lines"]) {
            json line = {{"line_nr", l["line_nr"]},         {"account_id", l["account_id"]},
                         {"effective_date", draft["date"]}, {"description", l["description"]},
                         {"amount", l["amount"]},           {"debit_credit", l["debit_credit"]}};
            if (l.contains("relation_id")) line["relation_id"] = l["relation_id"];
            if (l.contains("invoice_ref")) line["invoice_ref"] = l["invoice_ref"];
            lines.push_back(std::move(line));
        }
        const std::string date = draft["date"];
        const json booking = {{"company_id", "default"},
                              {"id", 0},
                              {"journal_id", draft["journal_id_suggestion"]},
                              {"description", draft["description"]},
                              {"period_number", std::stoi(date.substr(5, 2))},
                              {"fiscal_year", std::stoi(date.substr(0, 4))},
                              {"date", date},
                              {"lines", lines}};
        const auto booked = server_.client().request("POST", "/api/v1/journals/book?force=true", booking.dump(),
                                                     session_headers(admin_));
        EXPECT_EQ(booked.status, 200) << booked.body;
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE journal_id = 'INK'"), 3);
}

// On a built-in chart, without an input VAT account of its own, a company's proposal books
// each rate's VAT on the input VAT account its return declares in box 5b: 640.50 at 21 %
// on 15200 and 36.00 at 9 % on 15220, in its purchase journal INKOOP. Booked as proposed,
// the second quarter's box 5b holds the 676.50 and box 1a keeps the sale's 210.00. A
// company that saved its own input VAT account gets the 676.50 there, on one line.
TEST_F(Peppol, TheProposalBooksItsVatWhereTheReturnDeclaresIt) {
    const auto admin = session_headers(admin_);
    auto applied = server_.client().post("/api/v1/coa-templates/apply",
                                         json{{"company_id", "default"}, {"template_id", "algemeen"}}.dump(), admin);
    ASSERT_EQ(applied.status, 200) << applied.body;
    const auto book = [&](const json& booking) {
        auto r = server_.client().post("/api/v1/journals/book?force=true", booking.dump(), admin);
        EXPECT_EQ(r.status, 200) << r.body;
    };
    const auto quarter = [&] {
        auto r = server_.client().get("/api/v1/vat/ob-worksheet?fiscal_year=2025&from_period=4&to_period=6", admin);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    };
    // A sale of 1000.00 with 210.00 VAT in April.
    book({{"company_id", "default"}, {"id", 0}, {"journal_id", "VERKOOP"}, {"description", "Verkoop april"},
          {"period_number", 4}, {"fiscal_year", 2025}, {"date", "2025-04-08"},
          {"lines", json::array({json{{"line_nr", 1}, {"account_id", "13000"}, {"effective_date", "2025-04-08"},
                                      {"description", "Debiteur"}, {"amount", "1210.00"}, {"debit_credit", "Debit"}},
                                 json{{"line_nr", 2}, {"account_id", "80000"}, {"effective_date", "2025-04-08"},
                                      {"description", "Omzet"}, {"amount", "1000.00"}, {"debit_credit", "Credit"}},
                                 json{{"line_nr", 3}, {"account_id", "15010"}, {"effective_date", "2025-04-08"},
                                      {"description", "BTW"}, {"amount", "210.00"}, {"debit_credit", "Credit"}}})}});
    const json before = quarter();
    ASSERT_EQ(before["r1a_vat"], 210.0);
    ASSERT_EQ(before["r5b_vat"], 0.0);

    const auto r = upload(multipart(invoice("invoice_two_rates.xml")));
    ASSERT_EQ(r.status, 200) << r.body;
    const json draft = json::parse(r.body)["draft"];
    EXPECT_EQ(draft["journal_id_suggestion"], "INKOOP");
    EXPECT_EQ(draft["lines"], json::parse(R"([
        {"line_nr":1,"account_id":"47990","description":"Ontwerp en drukwerk jaarverslag","amount":"3050.00",
         "debit_credit":"Debit","vat_percent":"21"},
        {"line_nr":2,"account_id":"47990","description":"Vakboek bakkerij","amount":"400.00",
         "debit_credit":"Debit","vat_percent":"9"},
        {"line_nr":3,"account_id":"15200","description":"BTW voorbelasting","amount":"640.50","debit_credit":"Debit"},
        {"line_nr":4,"account_id":"15220","description":"BTW voorbelasting","amount":"36.00","debit_credit":"Debit"},
        {"line_nr":5,"account_id":"16000","description":"Crediteur: Drukkerij Van Dam","amount":"4126.50",
         "debit_credit":"Credit","relation_id":null,"invoice_ref":"2025-0412"}])"));

    // Booked as proposed, through the booking route.
    json lines = json::array();
    for (json line : draft["lines"]) {
        line.erase("vat_percent");
        line["effective_date"] = draft["date"];
        lines.push_back(std::move(line));
    }
    book({{"company_id", "default"}, {"id", 0}, {"journal_id", draft["journal_id_suggestion"]},
          {"description", draft["description"]}, {"period_number", 5}, {"fiscal_year", 2025},
          {"date", draft["date"]}, {"lines", lines}});
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE journal_id = 'INKOOP'"), 1);
    const json after = quarter();
    EXPECT_EQ(after["r5b_vat"], 676.5);
    EXPECT_EQ(after["r1a_vat"], 210.0);
    EXPECT_EQ(after["r5c"], -466.5);  // 210.00 owed less 676.50 to claim

    // The company's own input VAT account wins, with the whole VAT on one line.
    auto saved = server_.client().post("/api/v1/settings", json{{"key", "default_vat_input_account"}, {"value", "15100"}}.dump(),
                                       admin);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const auto own = upload(multipart(invoice("invoice_two_rates.xml")));
    ASSERT_EQ(own.status, 200) << own.body;
    const json own_lines = json::parse(own.body)["draft"]["lines"];
    ASSERT_EQ(own_lines.size(), 4U) << own.body;
    EXPECT_EQ(own_lines[2], json::parse(R"({"line_nr":3,"account_id":"15100","description":"BTW voorbelasting",)"
                                        R"("amount":"676.50","debit_credit":"Debit"})"));
}

// A document in its envelope is read exactly as the same file bare: a credit note stays a
// credit note, with the sides of one; an invoice under any prefix of the envelope.
TEST_F(Peppol, EnvelopeIsReadAsTheDocumentItCarries) {
    struct Case {
        std::string name;
        std::string bare;
        std::string wrapped;
        const char* type;
        std::vector<std::string> sides;
    };
    const auto credit_note = invoice("credit_note_se.xml");
    const auto bill = invoice();
    const Case cases[] = {
        {"credit note as delivered", credit_note, invoice("credit_note_se_sbdh.xml"), "credit_note",
         {"Credit", "Credit", "Debit"}},
        {"credit note, default namespace", credit_note, in_envelope(credit_note, ""), "credit_note",
         {"Credit", "Credit", "Debit"}},
        {"invoice", bill, in_envelope(bill), "invoice", {"Debit", "Debit", "Credit"}},
        {"invoice, another prefix", bill, in_envelope(bill, "env"), "invoice", {"Debit", "Debit", "Credit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bare = upload(multipart(c.bare));
        const auto wrapped = upload(multipart(c.wrapped));
        ASSERT_EQ(bare.status, 200) << bare.body;
        ASSERT_EQ(wrapped.status, 200) << wrapped.body;
        auto from_bare = json::parse(bare.body);
        auto from_envelope = json::parse(wrapped.body);
        EXPECT_EQ(from_envelope["raw_xml"], c.wrapped);
        from_bare.erase("raw_xml");
        from_envelope.erase("raw_xml");
        EXPECT_EQ(from_envelope, from_bare);
        EXPECT_EQ(from_envelope["document_type"], c.type);
        EXPECT_EQ(from_envelope["extracted"]["is_credit_note"], c.type == std::string("credit_note"));
        std::vector<std::string> sides;
        for (const auto& l : from_envelope["draft"]["lines"]) sides.push_back(l["debit_credit"]);
        EXPECT_EQ(sides, c.sides);
    }
    const auto delivered = json::parse(upload(multipart(invoice("credit_note_se_sbdh.xml"))).body);
    EXPECT_EQ(delivered["draft"]["description"], "Creditnota: Kvarn Svensson AB \xE2\x80\x94 CN-3311");
    EXPECT_EQ(delivered["draft"]["lines"][2]["amount"], "125.00");
}

// An envelope that does not carry exactly one invoice or credit note is refused, naming
// what it holds; nothing is stored.
TEST_F(Peppol, EnvelopeWithoutOneInvoiceIsRefusedNamingWhatItHolds) {
    const auto before = stored();
    const std::string order =
        "<Order xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Order-2\" "
        "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
        "<cbc:ID>PO-77</cbc:ID><cbc:IssueDate>2024-03-01</cbc:IssueDate></Order>";
    const std::string cii =
        "<rsm:CrossIndustryInvoice xmlns:rsm=\"urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100\" "
        "xmlns:ram=\"urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100\">"
        "<rsm:ExchangedDocument><ram:ID>F-2024-17</ram:ID><ram:TypeCode>380</ram:TypeCode></rsm:ExchangedDocument>"
        "</rsm:CrossIndustryInvoice>";
    const std::string pdf =
        "<BinaryContent xmlns=\"http://peppol.eu/xsd/ticc/envelope/1.0\" mimeType=\"application/pdf\" "
        "encoding=\"base64\">JVBERi0xLjQKJcfsj6IK</BinaryContent>";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {in_envelope(""), "error.peppol.parse|geen UBL-factuur of -creditnota in de envelop"},
        {in_envelope(order), "error.peppol.parse|geen UBL-factuur of -creditnota in de envelop: Order"},
        {in_envelope(cii), "error.peppol.parse|geen UBL-factuur of -creditnota in de envelop: CrossIndustryInvoice"},
        {in_envelope(pdf, "env"), "error.peppol.parse|geen UBL-factuur of -creditnota in de envelop: BinaryContent"},
        {in_envelope(invoice() + "\n" + invoice("invoice_allowances.xml").substr(39)),
         "error.peppol.parse|de envelop bevat 2 documenten"},
        // A document of another kind bare, as before.
        {order, "error.peppol.parse|Ontbrekend veld: ID"},
    };
    for (const auto& c : cases) {
        const auto r = upload(multipart(c.text));
        EXPECT_EQ(r.status, 400) << c.error;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["error_key"], "error.peppol.parse");
        EXPECT_EQ(j["error"], c.error);
    }
    EXPECT_EQ(stored(), before);
}

// A date is the day written, with or without the time zone XML Schema allows; a date
// that does not read is refused, named, and nothing is stored.
TEST_F(Peppol, DatesAreTheDayWrittenOrRefused) {
    const auto before = stored();
    struct Case {
        std::string issue, due;
        std::string result;  // "issue|due" as read, or the error
    };
    const Case cases[] = {
        {"2024-03-01Z", "2024-03-31+01:00", "2024-03-01|2024-03-31"},
        {"2011-08-22-05:00", "2011-09-21+14:00", "2011-08-22|2011-09-21"},
        {"2024-03-01", "2024-13-14", "error.peppol.parse|Ongeldige datum: 2024-13-14 (Invoice/DueDate)"},
        {"01-03-2024", "2024-03-31", "error.peppol.parse|Ongeldige datum: 01-03-2024 (Invoice/IssueDate)"},
        {"2024-03-01+25:00", "2024-03-31", "error.peppol.parse|Ongeldige datum: 2024-03-01+25:00 (Invoice/IssueDate)"},
        {"2024-03-01T10:00:00", "2024-03-31",
         "error.peppol.parse|Ongeldige datum: 2024-03-01T10:00:00 (Invoice/IssueDate)"},
    };
    for (const auto& c : cases) {
        auto text = invoice();
        text.replace(text.find("2024-03-15"), 10, c.issue);
        text.replace(text.find("2024-04-14"), 10, c.due);
        const auto r = upload(multipart(in_envelope(text)));
        const auto j = json::parse(r.body);
        if (r.status == 200) {
            EXPECT_EQ(j["extracted"]["issue_date"].get<std::string>() + "|" + j["extracted"]["due_date"].get<std::string>(),
                      c.result);
            EXPECT_EQ(j["draft"]["date"], j["extracted"]["issue_date"]);
            EXPECT_EQ(j["draft"]["due_date"], j["extracted"]["due_date"]);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(j["error"], c.result);
        }
    }
    EXPECT_EQ(stored(), before);
}
