// Mailbox filter rules: the attachment test, the filter decision, and the rules table.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::mailbox {
namespace {

// Whether one of the patterns (trimmed, lowered; empty ones passed over) occurs in the
// lowered field.
bool any_pattern_in(const std::vector<std::string>& patterns, const std::string& field) {
    const std::string lowered = unicode_lower(field);
    for (const auto& pattern : patterns) {
        const std::string p = unicode_lower(trim_unicode_space(pattern));
        if (p.empty()) continue;
        if (lowered.find(p) != std::string::npos) return true;
    }
    return false;
}

AttachmentRequirement requirement_of(std::string_view text) {
    if (text == "yes") return AttachmentRequirement::Yes;
    if (text == "no") return AttachmentRequirement::No;
    return AttachmentRequirement::Any;
}

bool valid_requirement(std::string_view text) { return text == "any" || text == "yes" || text == "no"; }

void bind_optional_text(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value && !value->empty()) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

}  // namespace

std::string storage_text(const CoreError& error) {
    if (const auto* s = error.get<error_case::Storage>()) return s->message;
    return error.to_string();
}

bool is_supported_attachment(std::string_view content_type, std::string_view filename) {
    const std::string type = ascii_lower(content_type);
    if (type.starts_with("image/") || type == "application/pdf") return true;
    const std::string name = ascii_lower(filename);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = name.substr(dot + 1);
    for (const char* ok : {"pdf", "png", "jpg", "jpeg", "tif", "tiff", "webp"}) {
        if (ext == ok) return true;
    }
    return false;
}

bool message_passes_filters(const FilterSet& filters, const FetchedMail& mail) {
    const bool has_attachment = !mail.attachments.empty();
    for (const auto& rule : filters.rules) {
        if (!rule.sender_patterns.empty() && !any_pattern_in(rule.sender_patterns, mail.sender)) continue;
        if (!rule.subject_patterns.empty() && !any_pattern_in(rule.subject_patterns, mail.subject)) continue;
        if (rule.attachment == AttachmentRequirement::Yes && !has_attachment) continue;
        if (rule.attachment == AttachmentRequirement::No && has_attachment) continue;
        return true;
    }
    return !filters.whitelist && has_attachment;
}

std::vector<std::string> split_filter_patterns(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto trimmed = trim_unicode_space(piece);
        if (!trimmed.empty()) out.emplace_back(trimmed);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

FilterSet load_mailbox_filter(storage::Pool& pool, std::string_view company) {
    FilterSet set;
    set.whitelist = storage::load_setting_or_default(pool, company, "mailbox_filter_mode", "permissive") == "whitelist";
    auto rules = storage::with_connection<std::vector<FilterRule>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<FilterRule>> {
            SQLite::Statement q(db,
                                "SELECT sender_pattern, subject_pattern, require_attachment FROM mailbox_filters "
                                "WHERE company_id = ?1 AND enabled = 1 ORDER BY sort_order, id");
            q.bind(1, std::string(company));
            std::vector<FilterRule> out;
            while (q.executeStep()) {
                FilterRule rule;
                const auto text_of = [&](int col) {
                    const auto c = q.getColumn(col);
                    return c.isText() ? c.getString() : std::string();
                };
                rule.sender_patterns = split_filter_patterns(text_of(0));
                rule.subject_patterns = split_filter_patterns(text_of(1));
                rule.attachment = requirement_of(text_of(2));
                out.push_back(std::move(rule));
            }
            return out;
        });
    if (!rules) {
        spdlog::warn("load_mailbox_filter: {}", rules.error().to_string());
        return set;
    }
    set.rules = std::move(*rules);
    return set;
}

Result<std::vector<MailboxFilter>> list_mailbox_filters(storage::Pool& pool, std::string_view company) {
    auto rows = storage::with_connection<std::vector<MailboxFilter>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<MailboxFilter>> {
            SQLite::Statement q(db,
                                "SELECT id, name, enabled, sender_pattern, subject_pattern, require_attachment, "
                                "sort_order FROM mailbox_filters WHERE company_id = ?1 ORDER BY sort_order, id");
            q.bind(1, std::string(company));
            std::vector<MailboxFilter> out;
            while (q.executeStep()) {
                MailboxFilter f;
                const auto col = [&](int i) { return q.getColumn(i); };
                f.id = col(0).isInteger() ? col(0).getInt64() : 0;
                f.name = col(1).isText() ? col(1).getString() : std::string();
                f.enabled = col(2).isInteger() && col(2).getInt64() != 0;
                if (col(3).isText()) f.sender_pattern = col(3).getString();
                if (col(4).isText()) f.subject_pattern = col(4).getString();
                f.require_attachment = col(5).isText() ? col(5).getString() : std::string("any");
                f.sort_order = col(6).isInteger() ? col(6).getInt64() : 0;
                out.push_back(std::move(f));
            }
            return out;
        });
    if (!rows) return fail(CoreError::storage("filters list: " + storage_text(rows.error())));
    return rows;
}

Result<std::int64_t> create_mailbox_filter(storage::Pool& pool, std::string_view company, const MailboxFilter& filter) {
    if (!valid_requirement(filter.require_attachment)) return fail(CoreError::validation("error.invalid_attachment_req"));
    auto id = storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db,
                            "INSERT INTO mailbox_filters (company_id, name, enabled, sender_pattern, subject_pattern, "
                            "require_attachment, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        q.bind(1, std::string(company));
        q.bind(2, filter.name);
        q.bind(3, filter.enabled ? 1 : 0);
        bind_optional_text(q, 4, filter.sender_pattern);
        bind_optional_text(q, 5, filter.subject_pattern);
        q.bind(6, filter.require_attachment);
        q.bind(7, static_cast<std::int64_t>(filter.sort_order));
        q.exec();
        return db.getLastInsertRowid();
    });
    if (!id) return fail(CoreError::storage("filter create: " + storage_text(id.error())));
    return id;
}

Result<void> update_mailbox_filter(storage::Pool& pool, std::string_view company, const MailboxFilter& filter) {
    if (!valid_requirement(filter.require_attachment)) return fail(CoreError::validation("error.invalid_attachment_req"));
    auto changed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db,
                            "UPDATE mailbox_filters SET name=?1, enabled=?2, sender_pattern=?3, subject_pattern=?4, "
                            "require_attachment=?5, sort_order=?6 WHERE id=?7 AND company_id=?8");
        q.bind(1, filter.name);
        q.bind(2, filter.enabled ? 1 : 0);
        bind_optional_text(q, 3, filter.sender_pattern);
        bind_optional_text(q, 4, filter.subject_pattern);
        q.bind(5, filter.require_attachment);
        q.bind(6, static_cast<std::int64_t>(filter.sort_order));
        q.bind(7, static_cast<std::int64_t>(filter.id));
        q.bind(8, std::string(company));
        return q.exec();
    });
    if (!changed) return fail(CoreError::storage("filter update: " + storage_text(changed.error())));
    if (*changed == 0) return fail(CoreError::not_found("MailboxFilter", std::to_string(filter.id)));
    return {};
}

Result<void> delete_mailbox_filter(storage::Pool& pool, std::string_view company, std::int64_t id) {
    auto removed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db, "DELETE FROM mailbox_filters WHERE id=?1 AND company_id=?2");
        q.bind(1, static_cast<std::int64_t>(id));
        q.bind(2, std::string(company));
        return q.exec();
    });
    if (!removed) return fail(CoreError::storage("filter delete: " + storage_text(removed.error())));
    if (*removed == 0) return fail(CoreError::not_found("MailboxFilter", std::to_string(id)));
    return {};
}

}  // namespace vorandel::api::mailbox
