#pragma once
// The company anomaly scan behind the anomaly list (and the start-screen's anomaly
// count): it loads five fiscal years of a company's booking lines, decides which
// bookings are open (their VAT quarter is not filed), runs the detector, leaves out what
// users dismissed and groups the rest per booking, newest first. Also the one write of
// this area: recording a dismissal.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/checks/anomaly_detector.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::anomaly {

struct AnomalyGroup {
    std::string date;  // as stored
    std::string description;
    std::string journal_id;
    std::vector<nlohmann::ordered_json> anomalies;  // in detector order
    std::int64_t transaction_id = 0;
};

// Sorted by date text descending, then transaction id descending. A failing query is a
// Storage error; odd rows never fail the scan (an unreadable amount counts as zero, an
// unreadable date as 1970-01-01).
Result<std::vector<AnomalyGroup>> detect_company_anomalies(storage::Pool& pool, const std::string& company_id);

// The group's JSON form: transaction_id, date, description, journal_id, anomalies.
nlohmann::ordered_json to_json(const AnomalyGroup& group);

using Descriptions = std::map<std::string, std::string>;
// One anomaly as the list shows it: "type" first, then the kind's own keys. Amounts are
// strings with exactly two decimals, truncated, never below zero.
nlohmann::ordered_json anomaly_to_json(const Anomaly& anomaly, const Descriptions& account_descriptions,
                                       const Descriptions& relation_names);
// "<id> — <description>", or the bare id when the account has no (or an empty) description.
std::string vat_account_label(const std::string& account_id, const Descriptions& account_descriptions);

// Records (or refreshes) that `kind` was dismissed for the booking; `user` is stored as
// dismissed_by (NULL when none). A booking that does not exist in the company is refused
// by the foreign key.
Result<void> dismiss_anomaly(storage::Pool& pool, const std::string& company_id, std::int64_t transaction_id,
                             const std::string& kind, const std::optional<std::string>& user);

}  // namespace vorandel::api::anomaly
