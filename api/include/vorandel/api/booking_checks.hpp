#pragma once
// The booking checks: proactive, non-blocking warnings about a journal entry that has
// just been stored. The booking route runs them after the store and returns their
// findings under "warnings"; a check never refuses, changes or undoes a booking.
//
// Four checks, run in this fixed order when their switch is on: duplicate invoice,
// private account, VAT rate consistency, outlier amount. Each only reads; a query that
// fails makes that check skip the finding it was computing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

enum class Severity : std::uint8_t { Info, Warning, Critical };
// "info", "warning", "critical".
std::string_view severity_name(Severity s);

// One finding. Its JSON form has exactly the keys check_name, severity, message_key,
// params (an object, never null), in this order.
struct BookingWarning {
    std::string check_name;
    Severity severity = Severity::Warning;
    std::string message_key;  // "check." + check id + "." + finding
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
};
using Warning = BookingWarning;
nlohmann::ordered_json to_json(const BookingWarning& w);

// An account that a booking's lines name, as the ledger holds it.
struct BookedAccount {
    std::string id;
    std::string description;
};

// The accounts the transaction's lines name (each once) as the company's ledger holds
// them; nullopt when the query fails.
std::optional<std::vector<BookedAccount>> read_booked_accounts(storage::Pool& pool, const std::string& company_id,
                                                               const Transaction& transaction);

// What a check is given for one booking, all borrowed for the duration of one run.
struct CheckContext {
    std::optional<std::int64_t> transaction_id;  // the id the booking was stored under
    storage::Pool& pool;
    const std::string& company_id;
    const Transaction& transaction;  // as stored, with its id set
    // The booked accounts, read before the write (the booking does not change them);
    // null when they could not be read.
    const std::vector<BookedAccount>* accounts = nullptr;
};

// One check: a stateless value; `run` handles every failure itself.
class BookingCheck {
public:
    virtual ~BookingCheck() = default;
    [[nodiscard]] virtual std::string_view id() const = 0;
    [[nodiscard]] virtual std::vector<BookingWarning> run(const CheckContext& context) const = 0;
};

// The five switches, in the order they are read.
struct CheckSwitches {
    bool enabled = true;
    bool duplicate_invoice = true;
    bool private_account = true;
    bool vat_rate_consistency = true;
    bool outlier_amount = true;
};

// The setting keys of the switches, in reading order.
inline constexpr std::string_view kCheckSwitchKeys[] = {
    "checks_enabled", "checks_duplicate_invoice_enabled", "checks_private_account_enabled",
    "checks_vat_rate_consistency_enabled", "checks_outlier_amount_enabled"};

// Trimmed of Unicode white space, ASCII letters lower-cased: "1", "on", "yes", "true" are
// true; "0", "no", "off", "false" are false; anything else (also "") is `fallback`.
bool parse_bool_setting(std::string_view value, bool fallback);

// The company's five switches, read together: each the company's own value, else that of
// company "default", else "true"; a switch that cannot be read is on.
CheckSwitches read_check_switches(storage::Pool& pool, const std::string& company_id);

// The checks to run, in run order; empty when the master switch is off.
std::vector<const BookingCheck*> build_enabled_checks(const CheckSwitches& switches);

// What the checks read that storing the booking does not change: the five switches and,
// when the private-account check is on, the booked accounts. The booking route reads it
// before its write, in the read transaction its other reads share, so that the checks
// after the write begin a read transaction of their own only when a check reads stored
// bookings. Never fails: a switch that cannot be read is on, accounts that cannot be
// read stay unread (the private-account check then skips its account rule).
struct BookingCheckFacts {
    CheckSwitches switches;
    std::optional<std::vector<BookedAccount>> accounts;
};
BookingCheckFacts read_booking_check_facts(const AppState& state, const Transaction& transaction);

// The warnings the switched-on checks find for a stored booking (the transaction's
// company_id and id name it), with the facts read for it; never fails and never throws.
std::vector<BookingWarning> run_booking_checks(const AppState& state, const Transaction& transaction,
                                               const BookingCheckFacts& facts);

// The four checks; each lives in its own file under api/src/checks/.
// "duplicate_invoice"
class DuplicateInvoiceCheck final : public BookingCheck {
public:
    [[nodiscard]] std::string_view id() const override;
    [[nodiscard]] std::vector<BookingWarning> run(const CheckContext& context) const override;
};

// "private_account"
class PrivateAccountCheck final : public BookingCheck {
public:
    [[nodiscard]] std::string_view id() const override;
    [[nodiscard]] std::vector<BookingWarning> run(const CheckContext& context) const override;
};

// "vat_rate_consistency"
class VatRateConsistencyCheck final : public BookingCheck {
public:
    [[nodiscard]] std::string_view id() const override;
    [[nodiscard]] std::vector<BookingWarning> run(const CheckContext& context) const override;
};

// "outlier_amount"
class OutlierAmountCheck final : public BookingCheck {
public:
    [[nodiscard]] std::string_view id() const override;
    [[nodiscard]] std::vector<BookingWarning> run(const CheckContext& context) const override;
};

}  // namespace vorandel::api
