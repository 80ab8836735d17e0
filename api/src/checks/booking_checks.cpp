// The booking-check framework: the switches, the run order and the finding's JSON form.

#include "vorandel/api/booking_checks.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api {

// Runs the enabled checks on a booking and gathers their findings as warnings.
// read_booking_check_facts comes first and reads the company's switches and, when the private
// account check needs them, the booked accounts. run_booking_checks then turns the switches into a
// list of checks and gives each the same context. Both catch what is thrown while reading or
// checking, so a failure costs findings but does not reach the caller as an exception.
std::string_view severity_name(Severity s) {
    switch (s) {
        case Severity::Info: return "info";
        case Severity::Warning: return "warning";
        case Severity::Critical: return "critical";
    }
    return "warning";
}

nlohmann::ordered_json to_json(const BookingWarning& w) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["check_name"] = w.check_name;
    o["severity"] = severity_name(w.severity);
    o["message_key"] = w.message_key;
    // Params that were never set are null in JSON; they are written as {} so that readers always
    // get an object.
    o["params"] = w.params.is_object() ? w.params : nlohmann::ordered_json::object();
    return o;
}

// Case and surrounding space do not matter: " Yes " is read as "yes" and gives true. An empty or
// unknown word gives the fallback.
bool parse_bool_setting(std::string_view value, bool fallback) {
    const std::string word = ascii_lower(trim_unicode_space(value));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    return fallback;
}

CheckSwitches read_check_switches(storage::Pool& pool, const std::string& company_id) {
    // The values are used by position, so the order of kCheckSwitchKeys must match the assignments
    // below.
    const auto values = storage::load_settings_or_default(pool, company_id, kCheckSwitchKeys, "true");
    CheckSwitches switches;
    switches.enabled = parse_bool_setting(values[0], true);
    switches.duplicate_invoice = parse_bool_setting(values[1], true);
    switches.private_account = parse_bool_setting(values[2], true);
    switches.vat_rate_consistency = parse_bool_setting(values[3], true);
    switches.outlier_amount = parse_bool_setting(values[4], true);
    return switches;
}

// The checks are static, so the returned pointers stay valid after the call and the same objects
// serve every booking. The order of the pushes is the order in which findings are reported.
std::vector<const BookingCheck*> build_enabled_checks(const CheckSwitches& switches) {
    static const DuplicateInvoiceCheck duplicate_invoice;
    static const PrivateAccountCheck private_account;
    static const VatRateConsistencyCheck vat_rate_consistency;
    static const OutlierAmountCheck outlier_amount;
    std::vector<const BookingCheck*> checks;
    if (!switches.enabled) return checks;
    if (switches.duplicate_invoice) checks.push_back(&duplicate_invoice);
    if (switches.private_account) checks.push_back(&private_account);
    if (switches.vat_rate_consistency) checks.push_back(&vat_rate_consistency);
    if (switches.outlier_amount) checks.push_back(&outlier_amount);
    return checks;
}

BookingCheckFacts read_booking_check_facts(const AppState& state, const Transaction& transaction) {
    BookingCheckFacts facts;
    if (!state.pool) return facts;
    try {
        // All five switches are read, also when the master switch is off.
        facts.switches = read_check_switches(*state.pool, transaction.company_id);
        // The accounts cost an extra read, so they are fetched only when the private account check
        // will run and there are lines to look at.
        if (facts.switches.enabled && facts.switches.private_account && !transaction.lines.empty()) {
            facts.accounts = read_booked_accounts(*state.pool, transaction.company_id, transaction);
        }
    } catch (...) {
        // What was read so far stands; the rest keeps its default (on, unread).
    }
    return facts;
}

std::vector<BookingWarning> run_booking_checks(const AppState& state, const Transaction& transaction,
                                               const BookingCheckFacts& facts) {
    std::vector<BookingWarning> findings;
    if (!state.pool) return findings;
    try {
        const auto checks = build_enabled_checks(facts.switches);
        if (checks.empty()) return findings;
        CheckContext context{transaction.id, *state.pool, transaction.company_id, transaction};
        // The context points into facts, which must therefore outlive the run. Accounts that were
        // not read leave the pointer at its default.
        if (facts.accounts) context.accounts = &*facts.accounts;
        for (const BookingCheck* check : checks) {
            // A check that throws contributes nothing; the others still run.
            try {
                auto found = check->run(context);
                for (auto& w : found) findings.push_back(std::move(w));
            } catch (const std::exception& e) {
                spdlog::warn("booking check {} failed: {}", check->id(), e.what());
            } catch (...) {
                spdlog::warn("booking check {} failed", check->id());
            }
        }
    } catch (...) {
        // The booking is stored already; what the checks found so far is still reported.
    }
    return findings;
}

}  // namespace vorandel::api
