// Receipt reading as pure computation: the amount, percentage and date recognisers, the
// VAT table of positioned lines, the receipt parser (on OCR texts of Dutch, German,
// French and English receipts and invoices), the VAT checks, the supplier text keys and
// similarity, and what an upload is by its first bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "vorandel/api/ocr/engine.hpp"
#include "vorandel/api/ocr/receipt.hpp"
#include "vorandel/api/ocr/suppliers.hpp"

using namespace vorandel;
using namespace vorandel::api::ocr;

namespace {

std::string amount_text(const std::optional<Decimal>& d) { return d ? d->to_string() : "none"; }

TelvoOcrLine piece(std::string text, std::int32_t x, std::int32_t y, std::int32_t height = 20) {
    return TelvoOcrLine{std::move(text), x, y, 50, height};
}

std::string vat_lines_text(const std::vector<VatLine>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += std::to_string(l.rate) + ":" + l.amount.to_string();
        if (l.base) out += "/" + l.base->to_string();
        out += " ";
    }
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
    return out;
}

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VORANDEL_SOURCE_DIR) + "/tests/fixtures/ocr/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ReceiptRecognisers, FindAmount) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Totaal 12,50", "12.50"},
        {"Totaal: 12,50", "12.50"},
        {"Totaal:12,50", "none"},  // a ":" right before the number
        {"12:30", "none"},
        {"EUR 1.234,56 en 7,00", "7.00"},
        {"1,234.56", "1234.56"},
        {"-12,50", "-12.50"},
        {"12,5", "none"},
        {"1.000", "none"},
        {"1-2,50", "none"},
        {"", "none"},
        // Beyond the decimal's range: skipped, not a failure.
        {"99999999999999999999999999999999999999,00", "none"},
        {"99999999999999999999999999999999999999,00 en 3,10", "3.10"},
        // Dates, times and percentages are no amounts; thousands are grouped by three.
        {"SUMME 152,00 Datum 23.09.16 14:05 Uhr", "152.00"},
        {"Datum 08.10.16 14:16 Uhr", "none"},
        {"02.03.2020", "none"},
        {"Beginn 14.05 Uhr", "none"},
        {"Aanvang 14.05 uur", "none"},
        {"C 7,00% 17,33 1,21 18,54", "18.54"},
        {"MwSt 19,00 %", "none"},
        {"1.234.567,89", "1234567.89"},
        {"12.34.56", "none"},
        {"$1,350.00", "1350.00"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(amount_text(find_amount(text)), want) << text;
}

TEST(ReceiptRecognisers, FindPercentageAndVatWords) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"BTW 9% en 21%", 9}, {"300% of 21%", 300 > 255 ? 21 : -1}, {"6,5%", 6}, {"21,00 %", 21},
        {"5.5%", 5},          {"256% en 9%", 9},                    {"21", -1},  {"99999999999999999999%", -1},
        {"0255 %", 255},      {"abc", -1},
    };
    for (const auto& [text, want] : cases) {
        const auto got = find_percentage(text);
        EXPECT_EQ(got ? static_cast<int>(*got) : -1, want) << text;
    }
    EXPECT_TRUE(contains_vat_word("private"));
    EXPECT_TRUE(contains_vat_word("taxi"));
    EXPECT_TRUE(contains_vat_word("b.t.w. hoog"));
    EXPECT_FALSE(contains_vat_word("totaal"));
}

TEST(ReceiptRecognisers, FindReceiptDate) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Datum 12-03-2024", "2024-03-12"}, {"12.03.24", "2024-03-12"},  {"2024-03-12", "2024-03-12"},
        {"3/4/2024", "2024-04-03"},         {"31-02-2024", "none"},       {"31-02-2024 en 01-03-2024", "2024-03-01"},
        {"06-12-3456", "none"},             {"2024/03/12", "none"},       {"12-03-20245", "2024-03-12"},
        {"29-02-2023", "none"},             {"29-02-2024", "2024-02-29"}, {"", "none"},
        // Two-digit years and dates in words.
        {"Datum 23.09.16 14:05 Uhr", "2016-09-23"},
        {"Factuurdatum 19 april 2014", "2014-04-19"},
        {"Besteldatum: 29 maart 2014", "2014-03-29"},
        {"Rechnungsdatum: 7. Mai 2014", "2014-05-07"},
        {"3. M\u00c4RZ 2015", "2015-03-03"},
        {"Invoice date: August 3, 2014", "2014-08-03"},
        {"Dated April 19th, 2014", "2014-04-19"},
        {"le 14 juillet 2019", "2019-07-14"},
        {"31 april 2014", "none"},
        {"Mai 2014", "none"},
        {"7 mei 14", "none"},
        {"Mayday 3, 2014", "none"},
        // A blank that OCR puts before the comma or the dot.
        {"Invoice date: August 3 , 2014", "2014-08-03"},
        {"Rechnungsdatum: 7 . Mai 2014", "2014-05-07"},
        {"Dated April 19th , 2014", "2014-04-19"},
        {"2014 . Mai 2014", "none"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(find_receipt_date(text).value_or("none"), want) << text;
}

TEST(ReceiptLayout, RowsFollowTheMedianHeightTolerance) {
    // Heights 10, 12, 40: median 12, tolerance 9.
    const std::vector<TelvoOcrLine> lines = {piece("a", 0, 100, 10), piece("b", 0, 109, 12), piece("c", 0, 110, 40)};
    const auto rows = group_lines_into_rows(lines);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0], (LayoutRow{0, 1}));
    EXPECT_EQ(rows[1], (LayoutRow{2}));
    // Heights 20, 20, 22, 40: median 22, tolerance 13; first row created wins.
    const std::vector<TelvoOcrLine> more = {piece("a", 0, 100, 20), piece("b", 0, 120, 20), piece("c", 0, 113, 22),
                                            piece("d", 0, 300, 40)};
    const auto rows2 = group_lines_into_rows(more);
    ASSERT_EQ(rows2.size(), 3U);
    EXPECT_EQ(rows2[0], (LayoutRow{0, 2}));
    EXPECT_TRUE(group_lines_into_rows({}).empty());
    // Coordinates at the ends of the 32-bit range do not overflow.
    const std::vector<TelvoOcrLine> extreme = {piece("a", 0, INT32_MIN), piece("b", 0, INT32_MAX)};
    EXPECT_EQ(group_lines_into_rows(extreme).size(), 2U);
}

TEST(ReceiptLayout, VatTableBelowTheHeader) {
    std::vector<TelvoOcrLine> lines = {
        piece("BTW%", 0, 100),  piece("Netto", 100, 100), piece("BTW", 200, 100),   piece("Bruto", 300, 100),
        piece("10,90", 300, 120), piece("9%", 0, 120),    piece("10,00", 100, 120), piece("0,90", 200, 120),
        piece("21%", 0, 140),   piece("4,20", 100, 140),  piece("24,20", 200, 140),  // two amounts: the first
        piece("9% 10,00 0,90 10,90", 0, 160),                                          // one piece: nothing
        piece("100%", 0, 180),  piece("24,20", 100, 180), piece("30,00", 200, 180),  // rate 31 or more
        piece("6%", 0, 350),    piece("1,00", 100, 350),  piece("0,06", 200, 350),   // exactly 250 below
        piece("6%", 0, 351),    piece("1,00", 100, 351),  piece("0,07", 200, 351),   // 251 below: height 20 -> own row
    };
    // The 351 row would join the 350 row (tolerance 12); move it further away.
    for (std::size_t i = lines.size() - 3; i < lines.size(); ++i) lines[i].y = 370;
    const auto rows = group_lines_into_rows(lines);
    // Net, VAT and gross that add up also give the base.
    EXPECT_EQ(vat_lines_text(extract_vat_table(lines, rows)), "9:0.90/10.00 21:4.20 6:1.00 ");
    // Without a header there is no table.
    const std::vector<TelvoOcrLine> plain = {piece("9%", 0, 120), piece("10,00", 100, 120), piece("0,90", 200, 120)};
    EXPECT_TRUE(extract_vat_table(plain, group_lines_into_rows(plain)).empty());
}

TEST(ReceiptParser, ReadsTheFieldsOfAReceipt) {
    struct Case {
        std::string text;
        std::string total, vat_amount, subtotal, supplier;
        int rate;
        std::string vat_lines;
    };
    const std::vector<Case> cases = {
        {"BAKKERIJ DE ZON\nDatum 12-03-2024\nSubtotaal 10,00\nBTW 21% 2,10\nTotaal 12,10\n", "12.10", "2.10", "10.00",
         "BAKKERIJ DE ZON", 21, "21:2.10 "},
        // Frequency: 3.50 twice beats the larger 7.00.
        {"Winkel Abc\n3,50\n3,50\n7,00", "3.50", "none", "none", "Winkel Abc", -1, ""},
        // Equal counts: the later last line wins.
        {"Winkel Abc\nx\n10,00\n12,00\n12,00\n10,00", "10.00", "none", "none", "Winkel Abc", -1, ""},
        // The larger total line wins; a VAT-word total line only counts by frequency.
        {"Winkel Abc\nTotaal 5,00\nTotaal 12,10\nTotaal BTW 2,10", "12.10", "2.10", "10.00", "Winkel Abc", -1, ""},
        // Text VAT fallback from separate lines.
        {"Winkel Abc\nBTW 9%\nBTW bedrag 0,90\nTotaal 10,90", "10.90", "0.90", "10.00", "Winkel Abc", 9, ""},
        // Supplier: labels, times and digit-heavy lines are passed over.
        {"Kassa\n12:30\nBon:\nTel 12 34 56\nBAKKERIJ DE ZON", "none", "none", "none", "BAKKERIJ DE ZON", -1, ""},
        // A total not above the VAT amount gives no subtotal.
        {"Winkel Abc\nBTW 21% 5,00\nTotaal 5,00", "5.00", "5.00", "none", "Winkel Abc", 21, "21:5.00 "},
        {"", "none", "none", "none", "none", -1, ""},
        // Amounts near the decimal's limit: the subtotal does not fit, the record stays.
        {"Winkel Abc\nBTW 21% -50000000000000000000000000000,00\nTotaal 50000000000000000000000000000,00",
         "50000000000000000000000000000", "-50000000000000000000000000000", "none", "Winkel Abc", 21,
         "21:-50000000000000000000000000000 "},
    };
    for (const auto& c : cases) {
        const ParsedReceipt p = parse_receipt(c.text, nullptr);
        EXPECT_EQ(p.raw_text, c.text);
        EXPECT_EQ(amount_text(p.total), c.total) << c.text;
        EXPECT_EQ(amount_text(p.vat_amount), c.vat_amount) << c.text;
        EXPECT_EQ(amount_text(p.subtotal), c.subtotal) << c.text;
        EXPECT_EQ(p.supplier_guess.value_or("none"), c.supplier) << c.text;
        EXPECT_EQ(p.vat_rate ? static_cast<int>(*p.vat_rate) : -1, c.rate) << c.text;
        EXPECT_EQ(vat_lines_text(p.vat_lines), c.vat_lines) << c.text;
    }
    const ParsedReceipt first = parse_receipt(cases[0].text, nullptr);
    EXPECT_EQ(first.date.value_or(""), "2024-03-12");
    EXPECT_EQ(first.validation.vat_consistent, std::optional<bool>(true));
}

// Receipts and invoices as tesseract reads them: each is read to what a bookkeeper reads
// off it, or left empty, never to a value the text contradicts.
TEST(ReceiptParser, ReadsRealReceiptsByTheirLabels) {
    struct Case {
        std::string name;  // a fixture file, or the text itself
        std::string total, currency, date, vat_lines, vat_amount;
        int rate;
        std::string supplier, guessed;
        std::optional<bool> consistent;
    };
    const std::vector<Case> cases = {
        // The VAT table per rate under "BTW OVER EUR"; its own total row is not the total.
        {"supermarket_nl.txt", "35.22", "EUR", "2016-09-23", "9:2.79/31.04 21:0.24/1.15 ", "3.03", -1,
         "ALBERT HEIJN", "supplier_guess", true},
        // "SUMME" is the total; the date's "23.09.16" is no amount.
        {"hardware_de.txt", "152.00", "EUR", "2016-09-23", "19:24.27/127.73 ", "24.27", 19,
         "BAUHAUS GmbH & Co. KG", "", true},
        // Cash tendered and change are never the total; what is left is confirmed by them.
        {"supermarket_de_cash.txt", "7.16", "EUR", "2020-03-02", "7:0.47/6.69 ", "0.47", 7, "ALDI SUED",
         "supplier_guess", true},
        // The invoice date beats order and delivery dates; "zzgl. 19% MwSt" is the VAT.
        {"furniture_de.txt", "895.00", "EUR", "2014-05-07", "19:142.90 ", "142.90", 19, "M\u00f6belhaus Sommer GmbH",
         "", true},
        // "Bedrag inclusief BTW" is the total, not the VAT; the title, the salutation
        // and the address are not the supplier; the date under its label in a row above.
        {"webshop_invoice_nl.txt", "189.00", "EUR", "2014-04-19", "21:32.80 ", "32.80", 21, "Coolblue B.V.", "", true},
        // Dollars; the customer's own company is not the supplier.
        {"invoice_us.txt", "1350.00", "USD", "2014-08-03", "", "none", -1, "Northwind Software Inc.", "", std::nullopt},
        // Photographed above its total line: a guess, marked as one.
        {"restaurant_cut_off.txt", "22.50", "EUR", "none", "", "none", -1, "Restaurant De Gouden Leeuw",
         "total,supplier_guess", std::nullopt},
        {"cafe_fr.txt", "9.00", "EUR", "2019-07-14", "10:0.82 ", "0.82", 10, "Caf\u00e9 du Commerce SARL", "", true},
        // Dates that look like money and cash tendered beside the total.
        {"Winkel\nSUMME [3] EUR 152,00\nDatum 23.09.16 14:05 Uhr", "152.00", "EUR", "2016-09-23", "", "none", -1,
         "Winkel", "supplier_guess", std::nullopt},
        {"Winkel\nEUR 134,39\nDatum 08.10.16 14:16 Uhr", "134.39", "EUR", "2016-10-08", "", "none", -1, "Winkel",
         "total,supplier_guess", std::nullopt},
        {"Winkel\nZU ZAHLEN EURO 24,23\nBARGELD 40,00\nZUR\u00dcCK 15,77", "24.23", "EUR", "none", "", "none", -1,
         "Winkel", "supplier_guess", std::nullopt},
        // A card payment of the same amount confirms a total no label named.
        {"Winkel\n2,50\n12,10\nBetaald met PIN 12,10", "12.10", "EUR", "none", "", "none", -1, "Winkel",
         "supplier_guess", std::nullopt},
        // Pounds and Swiss francs; several currencies with none on the total line: unknown.
        {"Shop Ltd\nTotal \u00a312.50", "12.50", "GBP", "none", "", "none", -1, "Shop Ltd", "", std::nullopt},
        {"Laden AG\nTotal CHF 40.00", "40.00", "CHF", "none", "", "none", -1, "Laden AG", "", std::nullopt},
        {"Shop Ltd\nUSD 10,00 / EUR 9,00\nTotal 9,00", "9.00", "none", "none", "", "none", -1, "Shop Ltd", "",
         std::nullopt},
        // Only a delivery date: proposed, as a guess.
        {"Shop B.V.\nLeverdatum 12-03-2024\nTotaal 5,00", "5.00", "EUR", "2024-03-12", "", "none", -1, "Shop B.V.",
         "date", std::nullopt},
        // VAT per rate that does not add up to the total is flagged, and the total its
        // net and VAT contradict is a guess.
        {"Shop B.V.\nBTW OVER EUR\n9% 10,00 0,90\n21% 20,00 4,20\nTotaal 40,00", "40.00", "EUR", "none",
         "9:0.90/10.00 21:4.20/20.00 ", "5.10", -1, "Shop B.V.", "total", false},
        // A rate whose amounts fit no reading yields no VAT line rather than a wrong one.
        {"Shop B.V.\nBTW OVER EUR\n21% 10,00 5,00\nTotaal 15,00", "15.00", "EUR", "none", "", "none", -1, "Shop B.V.",
         "", std::nullopt},
        {"", "none", "EUR", "none", "", "none", -1, "none", "", std::nullopt},
        // A VAT table's sum row that lost its gross column is no total: "zu zahlen", whose
        // amount stands on the next line, is; cash less change agrees.
        {"supermarket_de_vat_sum.txt", "7.16", "EUR", "2020-03-02", "", "none", -1, "LIDL", "supplier_guess",
         std::nullopt},
        // Item lines (one with a weight in "KG") before the name, which stands above the
        // address; the table's sum row (net + VAT) and the card payment confirm the total.
        {"supermarket_nl_items_first.txt", "4.60", "EUR", "2024-05-14", "9:0.38/4.22 ", "0.38", 9, "Albert Heijn",
         "supplier_guess", true},
        // A sentence and the customer's address before the supplier, who is named in lower
        // case beside the KvK number.
        {"webshop_invoice_bol.txt", "14.99", "EUR", "2021-05-03", "21:2.60 ", "2.60", 21, "bol.com b.v.", "", true},
        // The customer in the address window under the sender's line, its name beside the
        // VAT number of the column next to it; the date with a blank before its comma.
        {"hosting_invoice_en.txt", "39.50", "EUR", "2014-08-03", "", "none", -1, "QualityHosting AG", "",
         std::nullopt},
        // A sum row with every column that adds up gives the total; one that lost a column
        // gives none; a stronger total word outranks it, and the table's net + VAT then
        // contradicts it.
        {"Winkel\nMWST% MWST + Netto = Brutto\nSumme 0,47 6,69 7,16", "7.16", "EUR", "none", "", "none", -1,
         "Winkel", "supplier_guess", std::nullopt},
        {"Winkel\nzu zahlen\nMWST% MWST + Netto = Brutto\n\nSumme 0,47 6,69", "none", "EUR", "none", "", "none", -1,
         "Winkel", "supplier_guess", std::nullopt},
        {"Winkel\nTe betalen 7,50\nMWST% MWST + Netto = Brutto\nSumme 0,47 6,69 7,16", "7.50", "EUR", "none", "",
         "none", -1, "Winkel", "total,supplier_guess", std::nullopt},
        // Which column the sum row lost follows from the row above it: net and VAT, so
        // 7.16, not the 6.69 printed.
        {"Winkel\nzu zahlen 6,69\nMWST% MWST + Netto = Brutto\nA 7% 0,47 6,69\nSumme 0,47 6,69", "6.69", "EUR",
         "none", "7:0.47/6.69 ", "0.47", 7, "Winkel", "total,supplier_guess", false},
        {"Winkel\nzu zahlen 7,16\nMWST% MWST + Netto = Brutto\nA 7% 0,47 6,69\nSumme 0,47 6,69", "7.16", "EUR",
         "none", "7:0.47/6.69 ", "0.47", 7, "Winkel", "supplier_guess", true},
        // The card payment or cash less change contradicts the total line.
        {"Winkel\nTotaal 12,10\nBetaald met PIN 11,10", "12.10", "EUR", "none", "", "none", -1, "Winkel",
         "total,supplier_guess", std::nullopt},
        {"Winkel\nTotaal 12,10\nContant 20,00\nWisselgeld 8,90", "12.10", "EUR", "none", "", "none", -1, "Winkel",
         "total,supplier_guess", std::nullopt},
        // "zu zahlen" whose amount does not read, and a sum row under a heading that lost its
        // gross column: the table's net is no total, nor is any item's price.
        {"supermarket_de_vat_header_cut.txt", "none", "EUR", "2020-03-02", "", "none", -1, "LIDL", "supplier_guess",
         std::nullopt},
        {"Winkel\nMWST% MWST + Netto =\nSumme 6,69", "none", "EUR", "none", "", "none", -1, "Winkel",
         "supplier_guess", std::nullopt},
        // The same with a card payment that the table's net + VAT confirms.
        {"Winkel\nKaffee 3,59\nzu zahlen 7,1\u20ac\nEC-Karte 7,16\nMWST% MWST + Netto =\nSumme 0,47 6,69", "7.16",
         "EUR", "none", "", "none", -1, "Winkel", "supplier_guess", std::nullopt},
        // The customer's address window before the sender's line in the text layer, bottom
        // line first; the sender's line names the supplier.
        {"hosting_invoice_text_layer.txt", "39.50", "EUR", "2014-08-03", "", "none", -1, "QualityHosting AG", "",
         std::nullopt},
        // Without a total line, cash less change stands in for an item's price.
        {"Winkel\nKaffee 3,59\nBrot 1,29\nBar 10,00\nR\u00fcckgeld -2,84", "7.16", "EUR", "none", "", "none", -1,
         "Winkel", "supplier_guess", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = c.name.ends_with(".txt") ? fixture(c.name) : c.name;
        ASSERT_FALSE(c.name.ends_with(".txt") && text.empty()) << c.name;
        const ParsedReceipt p = parse_receipt(text, nullptr, "EUR");
        EXPECT_EQ(amount_text(p.total), c.total) << c.name;
        EXPECT_EQ(p.currency.value_or("none"), c.currency) << c.name;
        EXPECT_EQ(p.date.value_or("none"), c.date) << c.name;
        EXPECT_EQ(vat_lines_text(p.vat_lines), c.vat_lines) << c.name;
        EXPECT_EQ(amount_text(p.vat_amount), c.vat_amount) << c.name;
        EXPECT_EQ(p.vat_rate ? static_cast<int>(*p.vat_rate) : -1, c.rate) << c.name;
        EXPECT_EQ(p.supplier_guess.value_or("none"), c.supplier) << c.name;
        EXPECT_EQ(joined(p.guessed), c.guessed) << c.name;
        EXPECT_EQ(p.validation.vat_consistent, c.consistent) << c.name;
        EXPECT_EQ(p.validation.warnings.size(), c.consistent == std::optional<bool>(false) ? 1U : 0U) << c.name;
    }
    // The home currency stands for a text that names none.
    EXPECT_EQ(parse_receipt("Totaal 5,00", nullptr, "USD").currency.value_or(""), "USD");
}

// The supplier is the sender: never an item line, a sentence or a name in the customer's
// address window; legal forms in any case; what only a fallback found is a guess.
TEST(ReceiptParser, SupplierIsTheSender) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"1 SUIKER KL 1,69\n0.986KG BANANEN 2\n2x Cola\nHierbij ontvangt u de factuur voor de verzonden producten.\n"
         "Bakkerij Jansen",
         "Bakkerij Jansen", true},
        {"Winkel Abc\nJansen bv\nTotaal 5,00", "Jansen bv", false},
        {"Winkel Abc\nMuster Gmbh", "Muster Gmbh", false},
        {"Winkel Abc\nAcme ltd.", "Acme ltd.", false},
        {"3M Nederland B.V.\nTotaal 5,00", "3M Nederland B.V.", false},
        // Name particles in lower case do not make a name a sentence.
        {"U bent geholpen door Anna\nAutobedrijf van den Heuvel en zn", "Autobedrijf van den Heuvel en zn", true},
        // "n.v.t." (not applicable), "inc." (including) and a weight in "KG" are no legal forms.
        {"Winkel Abc\nStatiegeld n.v.t.\nPrijzen inc. btw\nAARDAPPELEN 2 KG", "Winkel Abc", true},
        // A sender's line without a legal form: its name, as a guess; the window under it
        // is the customer's.
        {"Max M\u00fcller \u00b7 Hauptstr. 1 \u00b7 12345 Berlin\nFirma Beispiel Ltd.\nMusterweg 5\n10115 Berlin",
         "Max M\u00fcller", true},
        // The window right above the sender's line is the customer's too; a line of the
        // sender's own name beside it is not.
        {"Beispiel Handel GmbH\nMusterweg 5\nMax M\u00fcller \u00b7 Hauptstr. 1 \u00b7 12345 Berlin", "Max M\u00fcller",
         true},
        {"Max M\u00fcller GmbH\nMax M\u00fcller \u00b7 Hauptstr. 1 \u00b7 12345 Berlin\nBeispiel Handel GmbH",
         "Max M\u00fcller GmbH", false},
        // The first line above an address, past the heading of the item columns.
        {"AANTAL OMSCHRIJVING PRIJS BEDRAG\n1 SUIKER KL 1,69\nAlbert Heijn\n\nEikenlaan 39\n2351 AB Leiderdorp",
         "Albert Heijn", true},
    };
    for (const auto& [text, supplier, guessed] : cases) {
        const ParsedReceipt p = parse_receipt(text, nullptr);
        EXPECT_EQ(p.supplier_guess.value_or("none"), supplier) << text;
        EXPECT_EQ(std::find(p.guessed.begin(), p.guessed.end(), "supplier_guess") != p.guessed.end(), guessed) << text;
    }
}

TEST(ReceiptParser, PositionedTableTakesPrecedence) {
    const std::vector<TelvoOcrLine> lines = {
        piece("BTW%", 0, 100),   piece("Netto", 100, 100), piece("BTW", 200, 100),  piece("Bruto", 300, 100),
        piece("9%", 0, 120),     piece("10,00", 100, 120), piece("0,90", 200, 120), piece("10,90", 300, 120),
        piece("21%", 0, 140),    piece("20,00", 100, 140), piece("4,20", 200, 140), piece("24,20", 300, 140),
    };
    const ParsedReceipt p = parse_receipt("Winkel\nBTW 6% 1,00\nTotaal 35,10", &lines);
    EXPECT_EQ(vat_lines_text(p.vat_lines), "9:0.90/10.00 21:4.20/20.00 ");
    // The receipt's VAT is that of both rates; no single rate stands for it.
    EXPECT_EQ(amount_text(p.vat_amount), "5.10");
    EXPECT_FALSE(p.vat_rate.has_value());
    EXPECT_EQ(amount_text(p.subtotal), "30.00");
    EXPECT_EQ(p.validation.vat_consistent, std::optional<bool>(true));
}

TEST(ReceiptVatCheck, Verdicts) {
    auto d = [](const char* s) { return std::optional<Decimal>(*Decimal::parse(s)); };
    struct Case {
        std::optional<Decimal> total, vat;
        std::optional<std::uint8_t> rate;
        std::size_t lines;
        std::optional<bool> verdict;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {d("12.10"), d("2.10"), 21, 1, true, ""},
        {d("10.00"), d("1.50"), 21, 0, false, "BTW 21% \u00d7 subtotaal zou 1.74 geven, bon vermeldt 1.50 (verschil 0.24)"},
        {d("1210.00"), d("208.00"), 21, 0, true, ""},
        {d("10.90"), d("0.88"), 9, 0, true, ""},
        {d("10.90"), d("0.87"), 9, 0, false, "BTW 9% \u00d7 subtotaal zou 0.90 geven, bon vermeldt 0.87 (verschil 0.03)"},
        {d("5.00"), d("0.00"), 0, 0, true, ""},
        {d("5.00"), d("1.00"), 0, 0, false, "BTW-tarief 0% maar bon vermeldt BTW-bedrag 1.00; mogelijk verkeerd tarief gelezen"},
        {d("12.10"), d("2.10"), 21, 2, std::nullopt, ""},
        {std::nullopt, d("2.10"), 21, 0, std::nullopt, ""},
        {d("12.10"), std::nullopt, 21, 0, std::nullopt, ""},
        {d("12.10"), d("2.10"), std::nullopt, 0, std::nullopt, ""},
        // Past the decimal's range: no verdict rather than a failure.
        {d("79228162514264337593543950335"), d("1.00"), 255, 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto v = check_receipt_vat(c.lines, c.total, c.vat, c.rate);
        EXPECT_EQ(v.vat_consistent, c.verdict) << amount_text(c.total) << " " << amount_text(c.vat);
        EXPECT_EQ(v.warnings.empty() ? std::string() : v.warnings.front(), c.warning);
        EXPECT_LE(v.warnings.size(), 1U);
    }
}

TEST(SupplierText, NormalisedKeysAndSimilarity) {
    EXPECT_EQ(normalise_supplier_text("Bakkerij De Vries B.V."), "bakkerij de vries b v");
    EXPECT_EQ(normalise_supplier_text("CAF\u00c9 't Hoekje!"), "caf\u00c9 t hoekje");
    EXPECT_EQ(normalise_supplier_text("   "), "");
    EXPECT_EQ(normalise_supplier_text("!!!"), "");
    EXPECT_EQ(similarity_key("Bakkerij De Vries B.V."), "bakkerijdevriesbv");
    EXPECT_EQ(similarity_key("CAF\u00c9"), "caf\u00e9");
    EXPECT_DOUBLE_EQ(jaro_winkler("", ""), 1.0);
    EXPECT_DOUBLE_EQ(jaro_winkler("a", ""), 0.0);
    EXPECT_DOUBLE_EQ(jaro_winkler("abc", "abc"), 1.0);
    EXPECT_NEAR(jaro_winkler("martha", "marhta"), 0.9611, 0.0001);
    EXPECT_NEAR(jaro_winkler("dwayne", "duane"), 0.84, 0.0001);
    // One-character texts: the window is 0, not a wrapped unsigned value.
    EXPECT_DOUBLE_EQ(jaro_winkler("a", "b"), 0.0);
}

TEST(SupplierText, RelationMatches) {
    auto relation = [](std::string id, std::string name) {
        Relation r;
        r.id = std::move(id);
        r.name = std::move(name);
        return r;
    };
    const std::vector<Relation> relations = {relation("R1", "Bakkerij De Vries B.V."), relation("R2", "AB"),
                                             relation("R3", "Garage Jansen")};
    const auto by_name = match_relation_by_name("BAKKERIJ DE VRIES", relations);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->relation_id, "R1");
    EXPECT_GE(by_name->score, 0.75);
    EXPECT_FALSE(match_relation_by_name("Xyz Qwerty", relations));
    const auto by_text = match_relation_by_text("Kassabon\r\nGARAGE JANSEN\n12-03-2024 12,10", relations);
    ASSERT_TRUE(by_text);
    EXPECT_EQ(by_text->relation_id, "R3");
    // Only amounts and dates: no tokens.
    EXPECT_FALSE(match_relation_by_text("12,10\n2024-03-12", relations));
    // "AB" has no name tokens and never wins the text match.
    EXPECT_FALSE(match_relation_by_text("ab ab", {relation("R2", "AB")}));
    const SupplierMatch a{"A", "a", 0.80};
    const SupplierMatch b{"B", "b", 0.80};
    const SupplierMatch c{"C", "c", 0.81};
    EXPECT_EQ(choose_relation_match(a, b)->relation_id, "A");
    EXPECT_EQ(choose_relation_match(a, c)->relation_id, "C");
    EXPECT_EQ(choose_relation_match(std::nullopt, b)->relation_id, "B");
    EXPECT_FALSE(choose_relation_match(std::nullopt, std::nullopt));
}

TEST(ReceiptVatCheck, PerRateAgainstTheTotal) {
    auto d = [](const char* t) { return *Decimal::parse(t); };
    auto line = [&](std::uint8_t rate, const char* vat, std::optional<const char*> base = std::nullopt) {
        return VatLine{rate, d(vat), base ? std::optional<Decimal>(d(*base)) : std::nullopt};
    };
    struct Case {
        std::vector<VatLine> lines;
        std::optional<Decimal> total;
        std::optional<bool> verdict;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {{line(9, "2.79", "31.04"), line(21, "0.24", "1.15")}, d("35.22"), true, ""},
        {{line(9, "2.79", "31.04"), line(21, "0.24", "1.15")}, d("35.24"), true, ""},  // a cent per rate
        {{line(9, "2.79", "31.04"), line(21, "0.24", "1.15")}, d("36.22"), false,
         "BTW per tarief (9%: 2.79, 21%: 0.24) telt met de grondslagen op tot 35.22, bon vermeldt totaal 36.22 "
         "(verschil 1.00)"},
        // Without bases: 0.90 at 9 % stands for 10.84..10.96 gross, 4.20 at 21 % for 24.17..24.23.
        {{line(9, "0.90"), line(21, "4.20")}, d("35.10"), true, ""},
        {{line(9, "0.90"), line(21, "4.20")}, d("45.10"), false,
         "BTW per tarief (9%: 0.90, 21%: 4.20) past bij een totaal van 35.01 tot 35.19, bon vermeldt totaal 45.10"},
        {{line(0, "0.00"), line(21, "4.20")}, d("35.10"), std::nullopt, ""},  // rate 0 without its base
        {{line(0, "0.00", "5.00"), line(21, "4.20", "20.00")}, d("29.20"), true, ""},
        {{line(21, "4.20", "20.00")}, d("24.20"), std::nullopt, ""},  // one rate: the single check applies
        {{line(9, "0.90"), line(21, "4.20")}, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto v = check_receipt_vat_per_rate(c.lines, c.total);
        EXPECT_EQ(v.vat_consistent, c.verdict) << vat_lines_text(c.lines) << amount_text(c.total);
        EXPECT_EQ(v.warnings.empty() ? std::string() : v.warnings.front(), c.warning);
    }
}

TEST(ReceiptFiles, KindByTheFirstBytes) {
    const std::string bmp_header = std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%PDF-1.4\n", "pdf"},
        {"\xFF\xD8\xFF\xE0", "jpg"},
        {"\x89PNG\r\n\x1A\n....", "png"},
        {std::string("II*\0", 4), "tif"},
        {std::string("MM\0*", 4), "tif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {"GIF89a", "gif"},
        {"GIF87a", "gif"},
        {bmp_header, "bmp"},
        // Not an image or PDF: a text naming a file, a short or damaged signature.
        {"/var/lib/vorandel/documents/default/bon.jpg\n", "none"},
        {"%PDF", "none"},
        {"\xFF\xD8", "none"},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "none"},
        {"GIF88a", "none"},
        {std::string("BM") + std::string(16, '\0'), "none"},
        {"", "none"},
    };
    for (const auto& [bytes, want] : cases) {
        const auto kind = receipt_file_kind(bytes);
        EXPECT_EQ(kind ? std::string(receipt_file_extension(*kind)) : "none", want) << bytes;
    }
}

TEST(TesseractProgram, NamesAndRefusals) {
    EXPECT_EQ(tesseract_program_or_default(""), "tesseract");
    EXPECT_EQ(tesseract_program_or_default("   "), "tesseract");
    EXPECT_EQ(tesseract_program_or_default("  /usr/bin/tesseract \t"), "/usr/bin/tesseract");
    const auto refused = probe_tesseract_version("/nonexistent/tess");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot run tesseract at /nonexistent/tess: not an executable file");
    EXPECT_FALSE(probe_tesseract_version("relative/tess"));
    // A PDF is never handed to the program as an image.
    EXPECT_EQ(run_tesseract("tesseract", "%PDF-1.4", ReceiptFileKind::Pdf, "eng").error(), "not an image or PDF");
    EXPECT_EQ(run_tesseract_on_pdf("tesseract", "%PDF-1.4 broken", "eng").error(), "cannot read the PDF");
}
