/*
 * Turns JSON request bodies into plain structs that route handlers can read. A handler passes a
 * json::Reader and an empty struct to decode_record, and the overload is chosen by the struct's
 * type. Nested records and the two enums have overloads of their own, so a list such as BulkBody's
 * items is made of types that decode by themselves. Fields in std::optional start empty, which
 * keeps "not given" apart from an empty text, zero or false; the plain fields start at their zero
 * value. Amounts, rates and dates are held as text, and the structs check neither their form nor
 * their range.
 */
#pragma once
// The JSON body records shared between route modules. Each decodes by the strict body
// rules; records that belong to a single route module live with that module.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api {

// Sort key and direction of a custom report's rows.
enum class SortBy : std::uint8_t { Label, Total, Code };
// Asc is the zero value, so a brace-initialised direction starts ascending. Reordering the
// enumerators would change that starting value.
enum class SortDirection : std::uint8_t { Asc, Desc };
// Single values such as the enums go through decode_value, whole records through decode_record.
json::Status decode_value(json::Reader& r, SortBy& out);
json::Status decode_value(json::Reader& r, SortDirection& out);

struct LoginRequest {
    std::string username{};
    std::string password{};
};
// The outcome comes back as the Status and the data through `out`, so check the Status before
// using the record.
json::Status decode_record(json::Reader& r, LoginRequest& out);

struct SetupBody {
    std::string username{};
    std::string password{};
    std::optional<std::string> display_name;
};
json::Status decode_record(json::Reader& r, SetupBody& out);

// The groups belong to one user in one company. An empty list is also the starting value, so the
// struct cannot show whether the client sent one.
struct SetUserGroupsBody {
    std::string user_id{};
    std::string company_id{};
    std::vector<std::string> groups{};
};
json::Status decode_record(json::Reader& r, SetUserGroupsBody& out);

// Names the user whose password changes, so the caller's right to do this has to be settled
// outside the body. Compare ChangeOwnPasswordBody, which asks for the current password instead.
struct ChangePasswordBody {
    std::string user_id{};
    std::string new_password{};
};
json::Status decode_record(json::Reader& r, ChangePasswordBody& out);

// Carries no password: a caller of this reset cannot choose the new one through the body.
struct AdminResetPasswordBody {
    std::string user_id{};
};
json::Status decode_record(json::Reader& r, AdminResetPasswordBody& out);

struct SetCompaniesBody {
    std::string user_id{};
    std::vector<std::string> companies{};
};
json::Status decode_record(json::Reader& r, SetCompaniesBody& out);

// Holds no user id, so the account has to come from the request's session and not from anything in
// this record.
struct ChangeOwnPasswordBody {
    std::string current_password{};
    std::string new_password{};
};
json::Status decode_record(json::Reader& r, ChangeOwnPasswordBody& out);

struct ChangeLocaleBody {
    std::string locale{};
};
json::Status decode_record(json::Reader& r, ChangeLocaleBody& out);

struct CreateApiKeyBody {
    std::string name{};
    std::string company_id{};
    std::optional<std::string> user_id;
};
json::Status decode_record(json::Reader& r, CreateApiKeyBody& out);

struct ForgotPasswordBody {
    std::string email{};
};
json::Status decode_record(json::Reader& r, ForgotPasswordBody& out);

// The token stands in for a user id. Reset codes are two hyphenated UUIDs joined by "-", 36 + 1 +
// 36 = 73 characters, and are stored as their digest, so a lookup has to digest this text first.
struct ResetPasswordTokenBody {
    std::string token{};
    std::string new_password{};
};
json::Status decode_record(json::Reader& r, ResetPasswordTokenBody& out);

// The code stays text because its leading zeros count: "004217" read as a number would become
// 4217, and check_totp_code never matches a code that is not six characters long.
struct TotpVerifyBody {
    std::string code{};
};
json::Status decode_record(json::Reader& r, TotpVerifyBody& out);

struct TotpDisableBody {
    std::string password{};
};
json::Status decode_record(json::Reader& r, TotpDisableBody& out);

// The session id travels in the body here. The sessions table holds only digests, so it must pass
// through session_digest() before it is bound in a statement.
struct TotpLoginBody {
    std::string session_id{};
    std::string code{};
};
json::Status decode_record(json::Reader& r, TotpLoginBody& out);

// An invitation token is a UUID in its 32-digit form without hyphens, unlike the 73-character
// reset code.
struct AcceptInviteBody {
    std::string token{};
    std::string password{};
};
json::Status decode_record(json::Reader& r, AcceptInviteBody& out);

struct CreatePayload {
    std::optional<std::string> company_id;
    std::string name{};
    std::optional<std::string> description;
    std::vector<std::string> permissions{};
};
json::Status decode_record(json::Reader& r, CreatePayload& out);

// Name and description are optional, so a change to one can leave the other unset. An empty
// optional has a single state: the struct cannot tell a JSON null from a key that was left out.
struct UpdatePayload {
    std::string id{};
    std::optional<std::string> company_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
};
json::Status decode_record(json::Reader& r, UpdatePayload& out);

struct SetPermissionsPayload {
    std::optional<std::string> company_id;
    std::string group_id{};
    std::vector<std::string> permissions{};
};
json::Status decode_record(json::Reader& r, SetPermissionsPayload& out);

struct UserGroupPayload {
    std::optional<std::string> company_id;
    std::string group_id{};
    std::string user_id{};
};
json::Status decode_record(json::Reader& r, UserGroupPayload& out);

struct IdPayload {
    std::string id{};
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, IdPayload& out);

struct ReverseBody {
    std::optional<std::string> company_id;
    std::int64_t id{};
    std::optional<std::string> reason;
};
json::Status decode_record(json::Reader& r, ReverseBody& out);

// The optional list has three states to keep apart: no list at all, an empty list, and a list of
// chosen accounts. Testing only for emptiness would merge the first two.
struct ApplyBody {
    std::optional<std::string> company_id;
    std::string template_id{};
    std::optional<std::vector<std::string>> selected_account_ids;
};
json::Status decode_record(json::Reader& r, ApplyBody& out);

struct PromoteBody {
    std::string kind{};
    std::vector<std::int64_t> rule_ids{};
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, PromoteBody& out);

// Nothing ties the lengths of rule_ids and kinds together: three ids beside two kinds fit the
// type. Code that pairs them by index has to compare the sizes first.
struct CopyBody {
    std::string source_company_id{};
    std::string target_company_id{};
    std::vector<std::int64_t> rule_ids{};
    std::vector<std::string> kinds{};
};
json::Status decode_record(json::Reader& r, CopyBody& out);

struct RunBody {
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, RunBody& out);

struct RunOneBody {
    std::optional<std::string> company_id;
    std::string id{};
};
json::Status decode_record(json::Reader& r, RunOneBody& out);

struct EnableBody {
    std::optional<std::string> company_id;
    std::optional<std::string> start_date;
    std::optional<std::string> threshold;
};
json::Status decode_record(json::Reader& r, EnableBody& out);

struct DisableBody {
    std::optional<std::string> company_id;
    std::optional<std::string> reason;
};
json::Status decode_record(json::Reader& r, DisableBody& out);

struct SaveObMappingBody {
    std::optional<std::string> company_id;
    std::string rubriek{};
    std::vector<std::string> account_ids{};
    std::optional<std::string> description;
};
json::Status decode_record(json::Reader& r, SaveObMappingBody& out);

// The three amounts arrive as separate texts. The struct does not derive verschil from the other
// two, so they may disagree.
struct SuppletieRow {
    std::string rubriek{};
    std::string label{};
    std::string aangegeven{};
    std::string correct{};
    std::string verschil{};
};
json::Status decode_record(json::Reader& r, SuppletieRow& out);

// period_number says nothing without period_type. The optional rubrieken can hold a JSON null as
// its value, so has_value() alone does not prove that there is an object or array inside.
struct MarkFiledBody {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    std::string period_type{};
    std::int64_t period_number{};
    std::optional<std::string> reference;
    std::optional<nlohmann::json> rubrieken;
};
json::Status decode_record(json::Reader& r, MarkFiledBody& out);

// Has the same fields as bank::BookSplit but is a distinct type, so passing one for the other
// takes a copy field by field.
struct BookEntrySplit {
    std::string invoice_ref{};
    std::string amount{};
};
json::Status decode_record(json::Reader& r, BookEntrySplit& out);

namespace bank {
// The nested namespace keeps this apart from anomalies::DismissBody, which has other fields. An
// unqualified decode_record call still finds the right overload through the argument's namespace.
struct DismissBody {
    std::optional<std::string> company_id;
    std::vector<std::int64_t> ids{};
};
json::Status decode_record(json::Reader& r, DismissBody& out);
}  // namespace bank

struct WriteOffBody {
    std::optional<std::string> company_id;
    std::string good_id{};
    std::optional<std::string> reason;
};
json::Status decode_record(json::Reader& r, WriteOffBody& out);

// An optional<bool> has three states. `if (completed)` asks only whether a value was given and is
// true for a given false; read the answer itself with *completed.
struct ChecklistStepBody {
    std::optional<std::string> company_id;
    std::optional<bool> completed;
    std::optional<bool> marked_na;
    std::optional<std::string> notes;
};
json::Status decode_record(json::Reader& r, ChecklistStepBody& out);

struct CreateCompanyBody {
    std::string id{};
    std::string name{};
};
json::Status decode_record(json::Reader& r, CreateCompanyBody& out);

struct WorkflowBody {
    std::string status{};
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, WorkflowBody& out);

struct CreateScenarioBody {
    std::optional<std::string> company_id;
    std::string label{};
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, CreateScenarioBody& out);

struct BackupFileBody {
    std::string filename{};
    std::optional<std::string> password;
};
json::Status decode_record(json::Reader& r, BackupFileBody& out);

struct RestoreAsScenarioBody {
    std::string filename{};
    std::optional<std::string> password;
    std::string source_company_id{};
};
json::Status decode_record(json::Reader& r, RestoreAsScenarioBody& out);

struct ToggleCurrencyBody {
    std::string code{};
    bool active{};
};
json::Status decode_record(json::Reader& r, ToggleCurrencyBody& out);

// The rate stays text, so its decimals are not rounded through a binary floating-point number on
// the way in.
struct SaveRateBody {
    std::string from_currency{};
    std::optional<std::string> to_currency;
    std::string rate{};
    std::string date{};
};
json::Status decode_record(json::Reader& r, SaveRateBody& out);

struct UpsertTextBody {
    std::optional<std::string> company_id;
    std::string key{};
    std::string value{};
};
json::Status decode_record(json::Reader& r, UpsertTextBody& out);

// data takes any JSON value and starts as null, so its kind has to be tested before members are
// looked up.
struct ConfigImportBody {
    std::optional<std::string> company_id;
    std::string mode{};
    nlohmann::json data{};
};
json::Status decode_record(json::Reader& r, ConfigImportBody& out);

// The order is carried by sort_order, not by the item's place in the array. Two items may hold the
// same id or the same sort_order as far as the type goes.
struct ReorderItem {
    std::int64_t id{};
    std::int64_t sort_order{};
};
json::Status decode_record(json::Reader& r, ReorderItem& out);

struct ReorderBody {
    std::optional<std::string> company_id;
    std::vector<ReorderItem> items{};
};
json::Status decode_record(json::Reader& r, ReorderBody& out);

struct AutoAssignBody {
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, AutoAssignBody& out);

// The month's type holds 0 to 255, so 0 and 13 both fit. Converting 268 to it would give 12, a
// plausible month, so the range must be checked before a wider number is narrowed.
struct BulkItem {
    std::string account_id{};
    std::uint8_t month{};
    std::string amount{};
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, BulkItem& out);

// Company and year stand once and apply to the whole list; UpsertBody carries the same fields flat
// for a single amount.
struct BulkBody {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    std::vector<BulkItem> items{};
};
json::Status decode_record(json::Reader& r, BulkBody& out);

struct UpsertBody {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    std::string account_id{};
    std::uint8_t month{};
    std::string amount{};
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, UpsertBody& out);

struct CopyFromBody {
    std::optional<std::string> company_id;
    std::int32_t source_year{};
    std::int32_t target_year{};
    std::optional<std::string> multiplier;
    bool overwrite{};
};
json::Status decode_record(json::Reader& r, CopyFromBody& out);

// An empty through_month means no month was given, which differs from a stored 0. dry_run starts
// false, so a record that was never filled does not ask for a trial run.
struct AlertParams {
    std::optional<std::string> company_id;
    std::int32_t year{};
    std::optional<std::uint8_t> through_month;
    std::optional<std::string> to;
    bool dry_run{};
};
json::Status decode_record(json::Reader& r, AlertParams& out);

// Starts as Label ascending, the zero values of both enums.
struct SortSpec {
    SortBy by{};
    SortDirection direction{};
};
json::Status decode_record(json::Reader& r, SortSpec& out);

// Both ends are plain texts, and nothing here keeps `from` on or before `to`.
struct DateRange {
    std::string from{};
    std::string to{};
};
json::Status decode_record(json::Reader& r, DateRange& out);

struct DimensionFilter {
    std::string dimension_id{};
    std::vector<std::string> value_ids{};
};
json::Status decode_record(json::Reader& r, DimensionFilter& out);

struct EmailBundleBody {
    std::optional<std::string> company_id;
    std::int32_t year{};
    std::optional<std::string> to;
    std::optional<std::string> message;
    bool include_attachments{};
};
json::Status decode_record(json::Reader& r, EmailBundleBody& out);

struct SendMonthlyPlBody {
    std::optional<std::string> company_id;
    std::int32_t year{};
    std::uint8_t month{};
    std::optional<std::string> to;
};
json::Status decode_record(json::Reader& r, SendMonthlyPlBody& out);

struct SendWeeklySummaryBody {
    std::optional<std::string> company_id;
    std::optional<std::string> to;
};
json::Status decode_record(json::Reader& r, SendWeeklySummaryBody& out);

struct PollNowBody {
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, PollNowBody& out);

// enabled starts false here, whereas bank::RulePayload starts enabled.
struct FilterBody {
    std::optional<std::string> company_id;
    std::string name{};
    bool enabled{};
    std::optional<std::string> sender_pattern;
    std::optional<std::string> subject_pattern;
    // Text and not a flag: testing whether it is empty does not answer whether an attachment is
    // required.
    std::string require_attachment{};
    std::int64_t sort_order{};
};
json::Status decode_record(json::Reader& r, FilterBody& out);

struct DismissRuleBody {
    std::optional<std::string> company_id;
    std::string supplier_pattern{};
};
json::Status decode_record(json::Reader& r, DismissRuleBody& out);

struct BulkWorkflowBody {
    std::vector<std::string> company_ids{};
    std::string status{};
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, BulkWorkflowBody& out);

// The two flags are independent and start false, so the four combinations can all occur.
struct BulkJaarrekeningBody {
    std::vector<std::string> company_ids{};
    std::int32_t fiscal_year{};
    bool post_result_destination{};
    bool exclude_result_accounts{};
};
json::Status decode_record(json::Reader& r, BulkJaarrekeningBody& out);

struct PostMessageBody {
    std::optional<std::string> company_id;
    std::string body{};
};
json::Status decode_record(json::Reader& r, PostMessageBody& out);

namespace anomalies {
struct DismissBody {
    std::optional<std::string> company_id;
    std::int64_t transaction_id{};
    std::string anomaly_type{};
};
json::Status decode_record(json::Reader& r, DismissBody& out);
}  // namespace anomalies

// The only field is optional, so a record without a journal is valid and the handler has to cope
// with an empty journal_id.
struct ConfirmBody {
    std::optional<std::string> journal_id;
};
json::Status decode_record(json::Reader& r, ConfirmBody& out);

// id and bank_id are both plain strings, so the compiler does not notice when they are swapped.
struct StartConsentBody {
    std::optional<std::string> company_id;
    std::string id{};
    std::string bank_id{};
    std::optional<std::string> market;
};
json::Status decode_record(json::Reader& r, StartConsentBody& out);

}  // namespace vorandel::api
