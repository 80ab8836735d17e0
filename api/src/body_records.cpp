/*
 * Turns JSON request bodies into the API's typed records, with one decode_record overload for each
 * record type. An overload gives the reader and the record's name to a RecordDecoder, chains the
 * fields with the member each one fills, and returns the status of the closing run(). The chain is
 * where the wire format is set: the key, and whether the field is required, optional or filled
 * with a default. An optional field left out is for the code that uses the record to deal with,
 * while a default is settled here. The overloads themselves compare no fields and look up no ids,
 * companies or rights.
 */
#include "vorandel/api/body_records.hpp"

namespace vorandel::api {

json::Status decode_value(json::Reader& r, SortBy& out) {
    std::size_t index = 0;
    // The index of the matched name is cast straight to the enum, so this list must keep the order
    // of SortBy's enumerators: "label" is 0, "total" 1, "code" 2. A new name in the middle would
    // shift those after it.
    if (auto s = json::decode_enum_name(r, {"label", "total", "code"}, index); !s) return s;
    out = static_cast<SortBy>(index);
    return {};
}

json::Status decode_value(json::Reader& r, SortDirection& out) {
    std::size_t index = 0;
    // Tied to the order of SortDirection in the same way: "asc" is 0 and "desc" is 1. On an
    // unknown name the error is returned before `out` is touched.
    if (auto s = json::decode_enum_name(r, {"asc", "desc"}, index); !s) return s;
    out = static_cast<SortDirection>(index);
    return {};
}

json::Status decode_record(json::Reader& r, LoginRequest& out) {
    return json::RecordDecoder(r, "LoginRequest")
        .required("username", out.username)
        .required("password", out.password)
        .run();
}

// display_name is the one field that may be left out; the two credentials have no fallback.
json::Status decode_record(json::Reader& r, SetupBody& out) {
    return json::RecordDecoder(r, "SetupBody")
        .required("username", out.username)
        .required("password", out.password)
        .optional("display_name", out.display_name)
        .run();
}

// A body without company_id is taken to mean the company "default", whereas many bodies below list
// the field as optional and leave the choice to their user. groups is required, so a forgotten
// list is not read as an empty one.
json::Status decode_record(json::Reader& r, SetUserGroupsBody& out) {
    return json::RecordDecoder(r, "SetUserGroupsBody")
        .required("user_id", out.user_id)
        .with_default("company_id", out.company_id, std::string("default"))
        .required("groups", out.groups)
        .run();
}

// Names the user whose password changes and does not carry the current password, so the right to
// do this has to be established outside the body. ChangeOwnPasswordBody is the counterpart for
// one's own account.
json::Status decode_record(json::Reader& r, ChangePasswordBody& out) {
    return json::RecordDecoder(r, "ChangePasswordBody")
        .required("user_id", out.user_id)
        .required("new_password", out.new_password)
        .run();
}

// Carries no password at all: the body can say whose password to reset but not what it becomes.
json::Status decode_record(json::Reader& r, AdminResetPasswordBody& out) {
    return json::RecordDecoder(r, "AdminResetPasswordBody")
        .required("user_id", out.user_id)
        .run();
}

// companies has no default, so a body with just the user is not taken as a request for no
// companies.
json::Status decode_record(json::Reader& r, SetCompaniesBody& out) {
    return json::RecordDecoder(r, "SetCompaniesBody")
        .required("user_id", out.user_id)
        .required("companies", out.companies)
        .run();
}

// Has no user_id: whose password it is must come from outside the body. The current password is
// required with the new one.
json::Status decode_record(json::Reader& r, ChangeOwnPasswordBody& out) {
    return json::RecordDecoder(r, "ChangeOwnPasswordBody")
        .required("current_password", out.current_password)
        .required("new_password", out.new_password)
        .run();
}

json::Status decode_record(json::Reader& r, ChangeLocaleBody& out) {
    return json::RecordDecoder(r, "ChangeLocaleBody")
        .required("locale", out.locale)
        .run();
}

// company_id is required here and has no default, so a key is not tied to a company by omission.
// user_id may be left out, and the code using the record then has to decide whom the key is for.
json::Status decode_record(json::Reader& r, CreateApiKeyBody& out) {
    return json::RecordDecoder(r, "CreateApiKeyBody")
        .required("name", out.name)
        .required("company_id", out.company_id)
        .optional("user_id", out.user_id)
        .run();
}

json::Status decode_record(json::Reader& r, ForgotPasswordBody& out) {
    return json::RecordDecoder(r, "ForgotPasswordBody")
        .required("email", out.email)
        .run();
}

// The token takes the place of a user id and of the current password; neither is part of this
// body.
json::Status decode_record(json::Reader& r, ResetPasswordTokenBody& out) {
    return json::RecordDecoder(r, "ResetPasswordTokenBody")
        .required("token", out.token)
        .required("new_password", out.new_password)
        .run();
}

json::Status decode_record(json::Reader& r, TotpVerifyBody& out) {
    return json::RecordDecoder(r, "TotpVerifyBody")
        .required("code", out.code)
        .run();
}

// Asks for the password where TotpVerifyBody asks for a code, so the two bodies are not
// interchangeable.
json::Status decode_record(json::Reader& r, TotpDisableBody& out) {
    return json::RecordDecoder(r, "TotpDisableBody")
        .required("password", out.password)
        .run();
}

// The body names no user; session_id is what links the code to a login already begun.
json::Status decode_record(json::Reader& r, TotpLoginBody& out) {
    return json::RecordDecoder(r, "TotpLoginBody")
        .required("session_id", out.session_id)
        .required("code", out.code)
        .run();
}

// The key here is "password", while ResetPasswordTokenBody uses "new_password" beside its token.
// Clients send these keys, so making them alike would break existing requests.
json::Status decode_record(json::Reader& r, AcceptInviteBody& out) {
    return json::RecordDecoder(r, "AcceptInviteBody")
        .required("token", out.token)
        .required("password", out.password)
        .run();
}

// permissions falls back to an empty list, so a body with just a name decodes to a record without
// permissions.
json::Status decode_record(json::Reader& r, CreatePayload& out) {
    return json::RecordDecoder(r, "CreatePayload")
        .optional("company_id", out.company_id)
        .required("name", out.name)
        .optional("description", out.description)
        .with_default("permissions", out.permissions, std::vector<std::string>{})
        .run();
}

// Only id is required. name and description are optional and get no default here, so a body that
// changes one need not repeat the other.
json::Status decode_record(json::Reader& r, UpdatePayload& out) {
    return json::RecordDecoder(r, "UpdatePayload")
        .required("id", out.id)
        .optional("company_id", out.company_id)
        .optional("name", out.name)
        .optional("description", out.description)
        .run();
}

// Unlike in CreatePayload, permissions is required: with a default, a body that forgot the list
// would look the same as one asking to clear it.
json::Status decode_record(json::Reader& r, SetPermissionsPayload& out) {
    return json::RecordDecoder(r, "SetPermissionsPayload")
        .optional("company_id", out.company_id)
        .required("group_id", out.group_id)
        .required("permissions", out.permissions)
        .run();
}

// Holds only the pair of group and user; nothing in it says whether the user is to be added or
// removed.
json::Status decode_record(json::Reader& r, UserGroupPayload& out) {
    return json::RecordDecoder(r, "UserGroupPayload")
        .optional("company_id", out.company_id)
        .required("group_id", out.group_id)
        .required("user_id", out.user_id)
        .run();
}

json::Status decode_record(json::Reader& r, IdPayload& out) {
    return json::RecordDecoder(r, "IdPayload")
        .required("id", out.id)
        .optional("company_id", out.company_id)
        .run();
}

json::Status decode_record(json::Reader& r, ReverseBody& out) {
    return json::RecordDecoder(r, "ReverseBody")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .optional("reason", out.reason)
        .run();
}

// selected_account_ids is optional and not defaulted to an empty list, so this decoder does not
// turn "no selection sent" into "nothing selected".
json::Status decode_record(json::Reader& r, ApplyBody& out) {
    return json::RecordDecoder(r, "ApplyBody")
        .optional("company_id", out.company_id)
        .required("template_id", out.template_id)
        .optional("selected_account_ids", out.selected_account_ids)
        .run();
}

// The rules must be listed: rule_ids has no default here, in contrast to CopyBody.
json::Status decode_record(json::Reader& r, PromoteBody& out) {
    return json::RecordDecoder(r, "PromoteBody")
        .required("kind", out.kind)
        .required("rule_ids", out.rule_ids)
        .optional("company_id", out.company_id)
        .run();
}

// Both companies are required, and nothing here stops them from being the same one. rule_ids and
// kinds default to empty lists, so a key left out and an empty array give the same record; code
// that uses it cannot tell them apart.
json::Status decode_record(json::Reader& r, CopyBody& out) {
    return json::RecordDecoder(r, "CopyBody")
        .required("source_company_id", out.source_company_id)
        .required("target_company_id", out.target_company_id)
        .with_default("rule_ids", out.rule_ids, std::vector<std::int64_t>{})
        .with_default("kinds", out.kinds, std::vector<std::string>{})
        .run();
}

json::Status decode_record(json::Reader& r, RunBody& out) {
    return json::RecordDecoder(r, "RunBody")
        .optional("company_id", out.company_id)
        .run();
}

// Differs from RunBody by the required id, so a body without one fails here and is not taken as a
// request to run everything.
json::Status decode_record(json::Reader& r, RunOneBody& out) {
    return json::RecordDecoder(r, "RunOneBody")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .run();
}

// All fields are optional, so {} decodes. A missing start_date or threshold gets no value here and
// has to be settled by the code that uses the record.
json::Status decode_record(json::Reader& r, EnableBody& out) {
    return json::RecordDecoder(r, "EnableBody")
        .optional("company_id", out.company_id)
        .optional("start_date", out.start_date)
        .optional("threshold", out.threshold)
        .run();
}

json::Status decode_record(json::Reader& r, DisableBody& out) {
    return json::RecordDecoder(r, "DisableBody")
        .optional("company_id", out.company_id)
        .optional("reason", out.reason)
        .run();
}

json::Status decode_record(json::Reader& r, SaveObMappingBody& out) {
    return json::RecordDecoder(r, "SaveObMappingBody")
        .optional("company_id", out.company_id)
        .required("rubriek", out.rubriek)
        .required("account_ids", out.account_ids)
        .optional("description", out.description)
        .run();
}

// The three figures are text with text defaults, so a row with just rubriek and label decodes.
// Code that calculates with them has to convert them and be ready for a row that left them out.
json::Status decode_record(json::Reader& r, SuppletieRow& out) {
    return json::RecordDecoder(r, "SuppletieRow")
        .required("rubriek", out.rubriek)
        .required("label", out.label)
        .with_default("aangegeven", out.aangegeven, std::string(""))
        .with_default("correct", out.correct, std::string(""))
        .with_default("verschil", out.verschil, std::string(""))
        .run();
}

// The year, period_type and period_number are required together, since a number means nothing
// without its type: 2 could be a month or a quarter. This decoder does not check that the number
// fits the type.
json::Status decode_record(json::Reader& r, MarkFiledBody& out) {
    return json::RecordDecoder(r, "MarkFiledBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", out.fiscal_year)
        .required("period_type", out.period_type)
        .required("period_number", out.period_number)
        .optional("reference", out.reference)
        .optional("rubrieken", out.rubrieken)
        .run();
}

json::Status decode_record(json::Reader& r, BookEntrySplit& out) {
    return json::RecordDecoder(r, "BookEntrySplit")
        .required("invoice_ref", out.invoice_ref)
        .required("amount", out.amount)
        .run();
}

namespace bank {
// Stands in its own namespace because anomalies has a DismissBody too, with other fields. The type
// of `out` picks the overload, but both give the decoder the same record name, "DismissBody".
json::Status decode_record(json::Reader& r, DismissBody& out) {
    return json::RecordDecoder(r, "DismissBody")
        .optional("company_id", out.company_id)
        .required("ids", out.ids)
        .run();
}
}  // namespace bank

json::Status decode_record(json::Reader& r, WriteOffBody& out) {
    return json::RecordDecoder(r, "WriteOffBody")
        .optional("company_id", out.company_id)
        .required("good_id", out.good_id)
        .optional("reason", out.reason)
        .run();
}

// With all fields optional a request may change just one of them. The body does not name the step
// it is about, so that has to come from elsewhere in the request.
json::Status decode_record(json::Reader& r, ChecklistStepBody& out) {
    return json::RecordDecoder(r, "ChecklistStepBody")
        .optional("company_id", out.company_id)
        .optional("completed", out.completed)
        .optional("marked_na", out.marked_na)
        .optional("notes", out.notes)
        .run();
}

// The caller chooses the id, and this decoder does not check whether it is already taken.
json::Status decode_record(json::Reader& r, CreateCompanyBody& out) {
    return json::RecordDecoder(r, "CreateCompanyBody")
        .required("id", out.id)
        .required("name", out.name)
        .run();
}

// BulkWorkflowBody has the same status and note for a list of companies, so a change to these keys
// probably belongs in both.
json::Status decode_record(json::Reader& r, WorkflowBody& out) {
    return json::RecordDecoder(r, "WorkflowBody")
        .required("status", out.status)
        .optional("note", out.note)
        .run();
}

json::Status decode_record(json::Reader& r, CreateScenarioBody& out) {
    return json::RecordDecoder(r, "CreateScenarioBody")
        .optional("company_id", out.company_id)
        .required("label", out.label)
        .optional("note", out.note)
        .run();
}

// password is optional, so a request for a file that needs none can leave it out.
json::Status decode_record(json::Reader& r, BackupFileBody& out) {
    return json::RecordDecoder(r, "BackupFileBody")
        .required("filename", out.filename)
        .optional("password", out.password)
        .run();
}

// Takes the fields of BackupFileBody and adds the company to take from the backup, which is
// "default" when the body does not name one.
json::Status decode_record(json::Reader& r, RestoreAsScenarioBody& out) {
    return json::RecordDecoder(r, "RestoreAsScenarioBody")
        .required("filename", out.filename)
        .optional("password", out.password)
        .with_default("source_company_id", out.source_company_id, std::string("default"))
        .run();
}

// Despite its name the record carries the wanted state: active is required, so sending the same
// body twice asks for the same result and does not switch back and forth.
json::Status decode_record(json::Reader& r, ToggleCurrencyBody& out) {
    return json::RecordDecoder(r, "ToggleCurrencyBody")
        .required("code", out.code)
        .required("active", out.active)
        .run();
}

// to_currency may be left out, and no fallback is filled in here; the code using the rate has to
// know which currency is then meant.
json::Status decode_record(json::Reader& r, SaveRateBody& out) {
    return json::RecordDecoder(r, "SaveRateBody")
        .required("from_currency", out.from_currency)
        .optional("to_currency", out.to_currency)
        .required("rate", out.rate)
        .required("date", out.date)
        .run();
}

json::Status decode_record(json::Reader& r, UpsertTextBody& out) {
    return json::RecordDecoder(r, "UpsertTextBody")
        .optional("company_id", out.company_id)
        .required("key", out.key)
        .required("value", out.value)
        .run();
}

// Without a mode the import is a "merge". The mode is plain text at this point, so an unknown word
// is not turned down by this decoder.
json::Status decode_record(json::Reader& r, ConfigImportBody& out) {
    return json::RecordDecoder(r, "ConfigImportBody")
        .optional("company_id", out.company_id)
        .with_default("mode", out.mode, std::string("merge"))
        .required("data", out.data)
        .run();
}

json::Status decode_record(json::Reader& r, ReorderItem& out) {
    return json::RecordDecoder(r, "ReorderItem")
        .required("id", out.id)
        .required("sort_order", out.sort_order)
        .run();
}

// company_id stands once, beside the items, because a ReorderItem has just an id and its
// sort_order. Duplicate ids or positions are not looked for here.
json::Status decode_record(json::Reader& r, ReorderBody& out) {
    return json::RecordDecoder(r, "ReorderBody")
        .optional("company_id", out.company_id)
        .required("items", out.items)
        .run();
}

json::Status decode_record(json::Reader& r, AutoAssignBody& out) {
    return json::RecordDecoder(r, "AutoAssignBody")
        .optional("company_id", out.company_id)
        .run();
}

// An item has no year or company of its own; BulkBody gives both once, for all its items.
json::Status decode_record(json::Reader& r, BulkItem& out) {
    return json::RecordDecoder(r, "BulkItem")
        .required("account_id", out.account_id)
        .required("month", out.month)
        .required("amount", out.amount)
        .optional("note", out.note)
        .run();
}

json::Status decode_record(json::Reader& r, BulkBody& out) {
    return json::RecordDecoder(r, "BulkBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", out.fiscal_year)
        .required("items", out.items)
        .run();
}

// The single form of BulkBody: the year and company stand in one flat record with the account,
// month and amount. A field added to one form usually has to be added to BulkItem as well.
json::Status decode_record(json::Reader& r, UpsertBody& out) {
    return json::RecordDecoder(r, "UpsertBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", out.fiscal_year)
        .required("account_id", out.account_id)
        .required("month", out.month)
        .required("amount", out.amount)
        .optional("note", out.note)
        .run();
}

// overwrite is false unless the body asks for it, so replacing figures takes an explicit choice.
// multiplier gets no default here, which leaves the factor for a missing one to the code that
// copies.
json::Status decode_record(json::Reader& r, CopyFromBody& out) {
    return json::RecordDecoder(r, "CopyFromBody")
        .optional("company_id", out.company_id)
        .required("source_year", out.source_year)
        .required("target_year", out.target_year)
        .optional("multiplier", out.multiplier)
        .with_default("overwrite", out.overwrite, false)
        .run();
}

// dry_run defaults to false, so a body that leaves it out asks for the real run, not for a trial.
json::Status decode_record(json::Reader& r, AlertParams& out) {
    return json::RecordDecoder(r, "AlertParams")
        .optional("company_id", out.company_id)
        .required("year", out.year)
        .optional("through_month", out.through_month)
        .optional("to", out.to)
        .with_default("dry_run", out.dry_run, false)
        .run();
}

// {} decodes to label, ascending. The fields are read by the decode_value overloads at the top:
// {"by":"total"} gives index 1 for `by` and leaves the direction at Asc.
json::Status decode_record(json::Reader& r, SortSpec& out) {
    return json::RecordDecoder(r, "SortSpec")
        .with_default("by", out.by, SortBy::Label)
        .with_default("direction", out.direction, SortDirection::Asc)
        .run();
}

// Both ends are required, so a range open at one side cannot be sent. That `from` comes before
// `to` is not checked here.
json::Status decode_record(json::Reader& r, DateRange& out) {
    return json::RecordDecoder(r, "DateRange")
        .required("from", out.from)
        .required("to", out.to)
        .run();
}

json::Status decode_record(json::Reader& r, DimensionFilter& out) {
    return json::RecordDecoder(r, "DimensionFilter")
        .required("dimension_id", out.dimension_id)
        .required("value_ids", out.value_ids)
        .run();
}

// Attachments are included by default; a caller who wants the message alone must send false.
json::Status decode_record(json::Reader& r, EmailBundleBody& out) {
    return json::RecordDecoder(r, "EmailBundleBody")
        .optional("company_id", out.company_id)
        .required("year", out.year)
        .optional("to", out.to)
        .optional("message", out.message)
        .with_default("include_attachments", out.include_attachments, true)
        .run();
}

json::Status decode_record(json::Reader& r, SendMonthlyPlBody& out) {
    return json::RecordDecoder(r, "SendMonthlyPlBody")
        .optional("company_id", out.company_id)
        .required("year", out.year)
        .required("month", out.month)
        .optional("to", out.to)
        .run();
}

// Has no week or date, unlike SendMonthlyPlBody with its year and month, so the period has to be
// set by the code that sends the summary.
json::Status decode_record(json::Reader& r, SendWeeklySummaryBody& out) {
    return json::RecordDecoder(r, "SendWeeklySummaryBody")
        .optional("company_id", out.company_id)
        .optional("to", out.to)
        .run();
}

json::Status decode_record(json::Reader& r, PollNowBody& out) {
    return json::RecordDecoder(r, "PollNowBody")
        .optional("company_id", out.company_id)
        .run();
}

// A filter is enabled unless the body says otherwise. require_attachment is a word, not a flag,
// with "any" as its default, so sending true or false does not fit it. Both patterns may be left
// out together; this decoder does not ask for at least one.
json::Status decode_record(json::Reader& r, FilterBody& out) {
    return json::RecordDecoder(r, "FilterBody")
        .optional("company_id", out.company_id)
        .required("name", out.name)
        .with_default("enabled", out.enabled, true)
        .optional("sender_pattern", out.sender_pattern)
        .optional("subject_pattern", out.subject_pattern)
        .with_default("require_attachment", out.require_attachment, std::string("any"))
        .with_default("sort_order", out.sort_order, std::int64_t{0})
        .run();
}

json::Status decode_record(json::Reader& r, DismissRuleBody& out) {
    return json::RecordDecoder(r, "DismissRuleBody")
        .optional("company_id", out.company_id)
        .required("supplier_pattern", out.supplier_pattern)
        .run();
}

json::Status decode_record(json::Reader& r, BulkWorkflowBody& out) {
    return json::RecordDecoder(r, "BulkWorkflowBody")
        .required("company_ids", out.company_ids)
        .required("status", out.status)
        .optional("note", out.note)
        .run();
}

// Both switches default to false, so posting the result and excluding the result accounts each
// happen only on request. The one fiscal_year holds for all the listed companies.
json::Status decode_record(json::Reader& r, BulkJaarrekeningBody& out) {
    return json::RecordDecoder(r, "BulkJaarrekeningBody")
        .required("company_ids", out.company_ids)
        .required("fiscal_year", out.fiscal_year)
        .with_default("post_result_destination", out.post_result_destination, false)
        .with_default("exclude_result_accounts", out.exclude_result_accounts, false)
        .run();
}

json::Status decode_record(json::Reader& r, PostMessageBody& out) {
    return json::RecordDecoder(r, "PostMessageBody")
        .optional("company_id", out.company_id)
        .required("body", out.body)
        .run();
}

namespace anomalies {
// The anomaly is named by its transaction and its type together, since one transaction may have
// more than one type; the bank record of the same name takes a list of ids.
json::Status decode_record(json::Reader& r, DismissBody& out) {
    return json::RecordDecoder(r, "DismissBody")
        .optional("company_id", out.company_id)
        .required("transaction_id", out.transaction_id)
        .required("anomaly_type", out.anomaly_type)
        .run();
}
}  // namespace anomalies

// With its single field optional, {} is a valid body, and the code that confirms must cope with
// having no journal.
json::Status decode_record(json::Reader& r, ConfirmBody& out) {
    return json::RecordDecoder(r, "ConfirmBody")
        .optional("journal_id", out.journal_id)
        .run();
}

// id and bank_id are separate required keys, and neither is filled in from the other. market is
// optional and gets no default here.
json::Status decode_record(json::Reader& r, StartConsentBody& out) {
    return json::RecordDecoder(r, "StartConsentBody")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .required("bank_id", out.bank_id)
        .optional("market", out.market)
        .run();
}

}  // namespace vorandel::api
