// Peppol upload: reader, supplier match and booking proposal.
#include "vorandel/api/peppol/peppol.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vorandel/api/vat/box_mapping.hpp"
#include "vorandel/import_export/audit/peppol.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::peppol {

namespace {

using Json = nlohmann::ordered_json;

struct Match {
    std::string id;
    std::string name;
};

// The company's relation for the supplier: by VAT id (tax_ident) first, else by name with
// A-Z folded. A failing lookup counts as no match.
std::optional<Match> match_supplier(const storage::PoolHandle& pool, const std::string& company,
                                    const audit::PeppolInvoice& inv) {
    auto found = storage::with_connection<std::optional<Match>>(
        *pool, [&](SQLite::Database& db) -> Result<std::optional<Match>> {
            if (inv.supplier_vat_id) {
                try {
                    SQLite::Statement q(db,
                                        "SELECT id, name FROM relations WHERE company_id = ?1 AND tax_ident = ?2 "
                                        "LIMIT 1");
                    q.bind(1, company);
                    q.bind(2, *inv.supplier_vat_id);
                    if (q.executeStep()) return Match{q.getColumn(0).getString(), q.getColumn(1).getString()};
                } catch (const std::exception&) {
                    // falls through to the name
                }
            }
            SQLite::Statement q(db, "SELECT id, name FROM relations WHERE company_id = ?1 AND LOWER(name) = LOWER(?2) "
                                    "LIMIT 1");
            q.bind(1, company);
            q.bind(2, inv.supplier_name);
            if (q.executeStep()) return Match{q.getColumn(0).getString(), q.getColumn(1).getString()};
            return std::optional<Match>{};
        });
    return found ? *found : std::nullopt;
}

// The input VAT accounts of the standard and the reduced rate on the decimal chart.
constexpr std::string_view kStandardRateInputVat = "15200";
constexpr std::string_view kReducedRateInputVat = "15220";
// The standard rate: a rate above nought and below it is a reduced rate.
constexpr int kStandardRate = 21;

// Where the proposal books the purchase's VAT: the company's own input VAT account when it
// has saved one; else the input VAT accounts its box mapping in effect declares in box
// 5b, those the company has first (a return declares what is booked on them).
struct InputVat {
    std::optional<std::string> own;
    std::vector<std::string> box_5b;

    // The account of a rate: the standard and the reduced rate each on its own input VAT
    // account where box 5b holds both, otherwise on the first account of box 5b.
    [[nodiscard]] std::string account_for(const std::optional<Decimal>& rate) const {
        if (own) return *own;
        if (box_5b.empty()) return std::string(kStandardRateInputVat);
        const bool reduced = rate && rate->is_positive() && *rate < Decimal::from_int(kStandardRate);
        const std::string_view wanted = reduced ? kReducedRateInputVat : kStandardRateInputVat;
        const bool holds_both = std::ranges::find(box_5b, kStandardRateInputVat) != box_5b.end() &&
                                std::ranges::find(box_5b, kReducedRateInputVat) != box_5b.end();
        return holds_both ? std::string(wanted) : box_5b.front();
    }
};

Result<InputVat> input_vat_of(storage::Pool& pool, const std::string& company_id) {
    InputVat out;
    if (auto own = storage::load_setting_or_default(pool, company_id, "default_vat_input_account", ""); !own.empty()) {
        out.own = std::move(own);
        return out;
    }
    auto mapping = vat::load_box_mapping(pool, company_id);
    if (!mapping) return fail(mapping.error());
    const auto found = mapping->find("r5b_vat");
    if (found == mapping->end()) return out;
    auto held = storage::with_read<std::vector<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
            auto missing = storage::missing_ledger_accounts(db, company_id, found->second);
            if (!missing) return std::unexpected(missing.error());
            std::vector<std::string> accounts;
            for (const auto& account : found->second) {
                if (std::ranges::find(*missing, account) == missing->end()) accounts.push_back(account);
            }
            return accounts;
        });
    if (!held) return fail(held.error());
    out.box_5b = held->empty() ? found->second : std::move(*held);
    return out;
}

// The purchase journal the proposal suggests: "INK" when the company has it, else its
// first journal of type Purchase; "INK" when it has neither.
Result<std::string> purchase_journal_of(storage::Pool& pool, const std::string& company_id) {
    return storage::with_read<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        storage::CachedStatement q(db,
                                   "SELECT id FROM journals WHERE company_id = ?1 AND (id = 'INK' OR journal_type = "
                                   "'Purchase') ORDER BY id <> 'INK', id LIMIT 1");
        q->bind(1, company_id);
        return q->executeStep() ? q->getColumn(0).getString() : std::string("INK");
    });
}

// The document's VAT by rate: its breakdown when that adds up to its tax, else the tax as
// one amount, of the rate its lines share when they share one.
std::vector<std::pair<std::optional<Decimal>, Decimal>> tax_by_rate(const audit::PeppolInvoice& inv) {
    std::vector<std::pair<std::optional<Decimal>, Decimal>> out;
    Decimal sum;
    bool exact = !inv.tax_subtotals.empty();
    for (const auto& sub : inv.tax_subtotals) {
        auto next = sum.add(sub.tax_amount);
        exact = exact && next.has_value();
        if (!exact) break;
        sum = *next;
        out.emplace_back(sub.percent, sub.tax_amount);
    }
    if (exact && sum == inv.tax_amount) return out;
    std::optional<Decimal> shared;
    bool one_rate = true;
    const auto take = [&](const std::optional<Decimal>& rate) {
        if (!rate || (shared && *shared != *rate)) one_rate = false;
        shared = rate;
    };
    for (const auto& l : inv.lines) take(l.vat_percent);
    for (const auto& ac : inv.allowance_charges) take(ac.vat_percent);
    return {{one_rate ? shared : std::nullopt, inv.tax_amount}};
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_date(const std::optional<Date>& d) { return d ? Json(format_date(*d)) : Json(nullptr); }
Json opt_decimal(const std::optional<Decimal>& d) { return d ? Json(d->to_string()) : Json(nullptr); }

Json invoice_json(const audit::PeppolInvoice& inv) {
    Json j = Json::object();
    j["invoice_id"] = inv.invoice_id;
    j["is_credit_note"] = inv.is_credit_note;
    j["issue_date"] = opt_date(inv.issue_date);
    j["due_date"] = opt_date(inv.due_date);
    j["currency"] = inv.currency;
    j["supplier_name"] = inv.supplier_name;
    j["supplier_vat_id"] = opt_text(inv.supplier_vat_id);
    j["supplier_reg_number"] = opt_text(inv.supplier_reg_number);
    j["buyer_reference"] = opt_text(inv.buyer_reference);
    j["payable_amount"] = inv.payable_amount.to_string();
    j["tax_exclusive_amount"] = inv.tax_exclusive_amount.to_string();
    j["tax_amount"] = inv.tax_amount.to_string();
    j["note"] = opt_text(inv.note);
    Json lines = Json::array();
    for (const auto& l : inv.lines) {
        Json line = Json::object();
        line["line_id"] = l.line_id;
        line["description"] = l.description;
        line["quantity"] = l.quantity.to_string();
        line["net_amount"] = l.net_amount.to_string();
        line["vat_percent"] = opt_decimal(l.vat_percent);
        lines.push_back(std::move(line));
    }
    j["lines"] = std::move(lines);
    return j;
}

}  // namespace

Result<std::string> upload_reply(const storage::PoolHandle& pool, const std::string& company_id,
                                 const std::optional<std::string>& filename, const std::string& text) {
    auto parsed = audit::parse_peppol_invoice(text);
    if (!parsed) return fail(CoreError::validation("error.peppol.parse|" + parsed.error().message()));
    const audit::PeppolInvoice& inv = *parsed;

    const auto match = match_supplier(pool, company_id, inv);
    const auto debit_account = storage::load_setting_or_default(*pool, company_id, "default_debit_account", "44999");
    auto input_vat = input_vat_of(*pool, company_id);
    if (!input_vat) return fail(input_vat.error());
    auto journal = purchase_journal_of(*pool, company_id);
    if (!journal) return fail(journal.error());
    const auto creditor_account =
        storage::load_setting_or_default(*pool, company_id, "default_creditor_account", "16000");
    const std::string expense_side = inv.is_credit_note ? "Credit" : "Debit";
    const std::string creditor_side = inv.is_credit_note ? "Debit" : "Credit";

    Json reply = Json::object();
    reply["filename"] = opt_text(filename);
    reply["document_type"] = inv.is_credit_note ? "credit_note" : "invoice";
    reply["extracted"] = invoice_json(inv);
    if (match) {
        reply["matched_relation"] = Json{{"id", match->id}, {"name", match->name}};
        reply["new_relation_suggestion"] = nullptr;
    } else {
        reply["matched_relation"] = nullptr;
        Json suggestion = Json::object();
        suggestion["name"] = inv.supplier_name;
        suggestion["vat_number"] = opt_text(inv.supplier_vat_id);
        suggestion["coc_number"] = opt_text(inv.supplier_reg_number);
        suggestion["kind"] = "creditor";
        reply["new_relation_suggestion"] = std::move(suggestion);
    }
    Json attachments = Json::array();
    for (const auto& a : inv.attachments) {
        Json att = Json::object();
        att["filename"] = opt_text(a.filename);
        att["mime_code"] = opt_text(a.mime_code);
        att["data_base64"] = a.data_base64;
        attachments.push_back(std::move(att));
    }
    reply["attachments"] = std::move(attachments);

    // The proposal books as it stands: every amount of the document on its own line, each
    // amount written without sign on the side it falls (a negative amount on the other),
    // so the two sides agree whenever the document's totals do.
    Json lines = Json::array();
    std::int64_t nr = 0;
    const auto add = [&](const std::string& account, const std::string& description, const Decimal& amount,
                         bool expense) -> Json& {
        Json line = Json::object();
        line["line_nr"] = ++nr;
        line["account_id"] = account;
        line["description"] = description;
        line["amount"] = amount.abs().to_string();
        line["debit_credit"] = expense != amount.is_negative() ? expense_side : creditor_side;
        lines.push_back(std::move(line));
        return lines.back();
    };
    const auto with_reason = [](const char* what, const std::string& reason) {
        return reason.empty() ? std::string(what) : std::string(what) + ": " + reason;
    };
    for (const auto& l : inv.lines) {
        add(debit_account, l.description, l.net_amount, true)["vat_percent"] = opt_decimal(l.vat_percent);
    }
    for (const auto& ac : inv.allowance_charges) {
        add(debit_account, with_reason(ac.is_charge ? "Toeslag" : "Korting", ac.reason), ac.amount, ac.is_charge)
            ["vat_percent"] = opt_decimal(ac.vat_percent);
    }
    // The VAT on the accounts its return declares, one line per account.
    std::vector<std::pair<std::string, Decimal>> vat_lines;
    for (const auto& [rate, amount] : tax_by_rate(inv)) {
        const std::string account = input_vat->account_for(rate);
        auto line = std::ranges::find(vat_lines, account, &std::pair<std::string, Decimal>::first);
        if (line == vat_lines.end()) {
            vat_lines.emplace_back(account, amount);
            continue;
        }
        auto sum = line->second.add(amount);
        if (!sum) return fail(CoreError::validation("error.amount_out_of_range|field=TaxAmount"));
        line->second = *sum;
    }
    for (const auto& [account, amount] : vat_lines) {
        if (!amount.is_zero()) add(account, "BTW voorbelasting", amount, true);
    }
    if (!inv.rounding_amount.is_zero()) add(debit_account, "Afronding", inv.rounding_amount, true);
    const Json relation = match ? Json(match->id) : Json(nullptr);
    if (!inv.prepaid_amount.is_zero()) {
        Json& line = add(creditor_account, "Vooruitbetaald: " + inv.supplier_name, inv.prepaid_amount, false);
        line["relation_id"] = relation;
        line["invoice_ref"] = inv.invoice_id;
    }
    {
        Json& line = add(creditor_account, "Crediteur: " + inv.supplier_name, inv.payable_amount, false);
        line["relation_id"] = relation;
        line["invoice_ref"] = inv.invoice_id;
    }
    Json draft = Json::object();
    draft["journal_id_suggestion"] = *journal;
    draft["description"] =
        std::string(inv.is_credit_note ? "Creditnota" : "Factuur") + ": " + inv.supplier_name + " \xE2\x80\x94 " +
        inv.invoice_id;
    draft["date"] = opt_date(inv.issue_date);
    draft["due_date"] = opt_date(inv.due_date);
    draft["lines"] = std::move(lines);
    reply["draft"] = std::move(draft);
    reply["raw_xml"] = text;
    return json_text(reply);
}

}  // namespace vorandel::api::peppol
