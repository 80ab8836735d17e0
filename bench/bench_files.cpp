/*
 * Writes synthetic bookkeeping files for upload as plain strings, without an XML library. xaf_file
 * puts a whole audit file together from xaf_head and xaf_customers, then adds accounts, totals and
 * one journal; the head leaves elements open that xaf_file closes, so the pieces must be joined in
 * that order. Nothing is random, so the same arguments give the same text.
 */
#include "bench_files.hpp"

#include <cstdio>

#include "bench_support.hpp"

namespace vorandel::bench {

// Subtracts whole months until the rest falls inside one: n = 59 leaves 28 after January and 0
// after February, which is 1 March. n must be 0 to 364, since the loop has no bound of its own.
Day day_of_2025(int n) {
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 0;
    while (n >= kMonthDays[m]) n -= kMonthDays[m++];
    return {2025, m + 1, n + 1};
}
std::string iso(const Day& d) {
    char t[16];
    std::snprintf(t, sizeof t, "%04d-%02d-%02d", d.y, d.m, d.d);
    return t;
}

// The company name goes in as it stands, so it must already be valid XML text. The creation date
// is 15 January of the year after the fiscal year.
std::string xaf_head(const std::string& company_name, int year) {
    const std::string y = std::to_string(year);
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           "\n"
           R"(<auditfile xmlns="http://www.auditfiles.nl/XAF/3.2"><header><fiscalYear>)" +
           y + "</fiscalYear><startDate>" + y + "-01-01</startDate><endDate>" + y +
           "-12-31</endDate><curCode>EUR</curCode><dateCreated>" + std::to_string(year + 1) +
           "-01-15</dateCreated><softwareDesc>Bench</softwareDesc><softwareVersion>1</softwareVersion>"
           "</header><company><companyIdent>bench</companyIdent><companyName>" +
           company_name +
           "</companyName><taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent></taxRegIdent>"
           "<streetAddress><streetname>Kade 1</streetname><city>Utrecht</city><postalCode>3511AA</postalCode>"
           "<country>NL</country></streetAddress><customersSuppliers>";
}

std::string xaf_customers(int count) {
    std::string out;
    // Numbering starts at 1; xaf_file adds 1 to its remainder to land on these ids.
    for (int c = 1; c <= count; ++c) {
        out += "<customerSupplier><custSupID>XK" + std::to_string(c) + "</custSupID><custSupName>Klant " +
               std::to_string(c) + "</custSupName><streetAddress><streetname>Laan " + std::to_string(c) +
               "</streetname><city>Delft</city><postalCode>2611AB</postalCode><country>NL</country>"
               "</streetAddress></customerSupplier>";
    }
    return out;
}

std::string xaf_file(std::int64_t lines, const std::string& company_name) {
    // An odd line count loses its last line: 7 lines give 3 transactions, and linesCount then says
    // 6.
    const std::int64_t transactions = lines / 2;
    std::string out;
    // Room for about 280 bytes a line plus the fixed parts, so that a large file does not keep
    // reallocating.
    out.reserve(static_cast<std::size_t>(lines) * 280 + 4096);
    out += xaf_head(company_name);
    constexpr int kCustomers = 200;
    out += xaf_customers(kCustomers);
    out += "</customersSuppliers><generalLedger>"
           "<ledgerAccount><accID>1100</accID><accDesc>Bank</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc><accTp>P</accTp></ledgerAccount>"
           "</generalLedger><vatCodes></vatCodes><periods></periods><transactions>";
    std::int64_t total = 0;
    // The journal is built apart because the totals stand before it in the file but are known only
    // after the loop.
    std::string journal;
    for (std::int64_t t = 0; t < transactions; ++t) {
        // Amounts run from 10.00 to 5009.99. 7919 shares no factor with 500,000, so no amount
        // repeats within 500,000 transactions: t = 0 gives 10.00, t = 1 gives 89.19.
        const std::int64_t cents = 1000 + (t * 7919) % 500'000;
        total += cents;
        // Transactions come in pairs: even t is the sale of invoice t / 2, and the odd t after it
        // a payment with the same reference.
        const bool sale = t % 2 == 0;
        const std::int64_t invoice = t / 2;
        // Spreads the transactions over the year in date order. With 1000 of them, t = 500 gives
        // day 182, 2 July, and t = 999 gives day 364, 31 December, the last that day_of_2025
        // accepts.
        const std::string date = iso(day_of_2025(static_cast<int>(t * 365 / transactions)));
        const std::string amount = cents_text(cents);
        const std::string customer = "XK" + std::to_string(invoice % kCustomers + 1);
        const std::string ref = "XF" + std::to_string(invoice);
        journal += "<transaction><nr>" + std::to_string(t + 1) + "</nr><desc>" + (sale ? "Factuur " : "Betaling ") +
                   ref + "</desc><periodNumber>" + date.substr(5, 2) + "</periodNumber><trDt>" + date + "</trDt>";
        const char* first = sale ? "1300" : "1100";
        const char* second = sale ? "8000" : "1300";
        journal += "<trLine><nr>1</nr><accID>" + std::string(first) + "</accID><docRef>" + ref +
                   "</docRef><effDate>" + date + "</effDate><desc>Regel 1</desc><amnt>" + amount +
                   "</amnt><amntTp>D</amntTp>" +
                   (sale ? "<custSupID>" + customer + "</custSupID><invRef>" + ref + "</invRef>" : std::string()) +
                   "</trLine>";
        journal += "<trLine><nr>2</nr><accID>" + std::string(second) + "</accID><docRef>" + ref +
                   "</docRef><effDate>" + date + "</effDate><desc>Regel 2</desc><amnt>" + amount +
                   "</amnt><amntTp>C</amntTp>" +
                   (!sale ? "<custSupID>" + customer + "</custSupID><invRef>" + ref + "</invRef>" : std::string()) +
                   "</trLine></transaction>";
    }
    // Each transaction debits and credits the same amount, so one total serves both sides.
    out += "<linesCount>" + std::to_string(transactions * 2) + "</linesCount><totalDebit>" + cents_text(total) +
           "</totalDebit><totalCredit>" + cents_text(total) + "</totalCredit>";
    out += "<journal><jrnID>XMEM</jrnID><desc>Memoriaal import</desc><jrnTp>M</jrnTp>";
    out += journal;
    out += "</journal></transactions></company></auditfile>\n";
    return out;
}

std::string comma_amount(std::int64_t cents) {
    std::string t = cents_text(cents);
    // Relies on cents_text ending in a point and two decimals, which puts the point third from the
    // end: "-12.05" becomes "-12,05".
    t[t.size() - 3] = ',';
    return t;
}

}  // namespace vorandel::bench
