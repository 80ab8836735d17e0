// Question threads: messages, thread state and the overview, with their SQL.

#include "vorandel/api/collaboration/questions.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::collaboration {
namespace {

// Holding one of these keys for the company is enough to read threads; question_access_allowed
// never asks for both.
constexpr std::array<std::string_view, 2> kReadKeys = {"client.view", "report.view"};
// Holding one of these is enough to post. "client.view" stands in both lists, so its holder can
// read and post, while "report.view" alone only reads and a booking key alone only posts.
constexpr std::array<std::string_view, 4> kPostKeys = {"client.view", "booking.review", "booking.update",
                                                       "booking.create"};

// Tells "no value" apart from empty text: NULL and blobs give nullopt, while an empty string comes
// back as a present but empty value. Numbers pass because SQLite renders them as text, so a stored
// 5 is returned as "5".
std::optional<std::string> optional_text(const SQLite::Column& c) {
    if (c.isNull() || !(c.isText() || c.isInteger() || c.isFloat())) return std::nullopt;
    return c.getString();
}

// The result has two layers: the outer one says whether the read worked, the inner one whether a
// name was found. Both kinds of absence end in the same fallback, so the caller gets a string to
// store and has no error to handle.
std::string display_name_of(storage::Pool& pool, const std::string& user_id) {
    auto name = storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT display_name FROM users WHERE id = ?1");
            q.bind(1, user_id);
            if (!q.executeStep() || q.getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
    // No row, no name or a failed read: the user id stands in.
    if (!name || !*name) return user_id;
    // The first star opens the Result, the second the optional inside it; the test above has ruled
    // out both empty cases.
    return **name;
}

}  // namespace

// Decides whether the caller may read a company's question threads or, with posting set, write to
// them. In single-user mode the answer is yes before session or keys are looked at; otherwise a
// session is required and one matching key decides.
bool question_access_allowed(const AppState& state, const Headers& headers, std::string_view company_id,
                             bool posting) {
    if (state.single_user) return true;
    const auto user = current_session_user_id(state.pool, headers);
    // Without a session there is no user whose keys could be loaded, so the request is refused
    // rather than treated as a guest.
    if (!user) return false;
    // Keys are loaded for this one company, so a permission held in another company does not count
    // here.
    const auto held = load_user_permission_keys(state.pool, company_id, *user);
    const auto has = [&](std::string_view key) { return held.contains(std::string(key)); };
    if (posting) return std::ranges::any_of(kPostKeys, has);
    return std::ranges::any_of(kReadKeys, has);
}

// Sorts an author into one of two sides, "accountant" or "client", by the names of the groups the
// user belongs to. The query takes only the user, not a company, so a membership under any company
// counts. Without a pool the answer is "client".
std::string question_author_role(const storage::PoolHandle& pool, std::string_view user_id) {
    if (!pool) return "client";
    auto found = storage::with_connection<bool>(*pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db,
                            "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND "
                            "g.id = ug.group_id WHERE ug.user_id = ?1 AND g.name IN ('Admin','Boekhouder','Api') "
                            "LIMIT 1");
        q.bind(1, std::string(user_id));
        return q.executeStep();
    });
    // The && binds tighter than the ?:, so a failed query and an empty result both give "client";
    // "accountant" needs a read that worked and found a row.
    return found && *found ? "accountant" : "client";
}

// Reads the messages and the thread state in two queries on one connection. A transaction without
// questions is no error: the caller gets an empty message list and no thread state, and whether
// the transaction itself exists is not checked.
Result<QuestionThread> load_question_thread(storage::Pool& pool, const std::string& company,
                                            std::int64_t transaction_id) {
    return storage::with_connection<QuestionThread>(pool, [&](SQLite::Database& db) -> Result<QuestionThread> {
        QuestionThread out;
        // Sorting by id gives the order of insertion, which stays definite even when two messages
        // carry the same created_at.
        SQLite::Statement m(db,
                            "SELECT id, author_user_id, author_display_name, author_role, body, created_at FROM "
                            "transaction_questions WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY id ASC");
        m.bind(1, company);
        m.bind(2, transaction_id);
        while (m.executeStep()) {
            QuestionMessage msg;
            msg.id = m.getColumn(0).getInt64();
            msg.author_user_id = m.getColumn(1).getString();
            msg.author_display_name = m.getColumn(2).getString();
            msg.author_role = m.getColumn(3).getString();
            msg.body = m.getColumn(4).getString();
            msg.created_at = m.getColumn(5).getString();
            out.messages.push_back(std::move(msg));
        }
        SQLite::Statement t(db,
                            "SELECT status, last_message_at, last_message_by_role, resolved_at, closed_reason FROM "
                            "transaction_question_threads WHERE company_id = ?1 AND transaction_id = ?2");
        t.bind(1, company);
        t.bind(2, transaction_id);
        // At most the first matching row is used. Without one, out.thread keeps its initial value,
        // so callers have to expect messages and state to be absent independently.
        if (t.executeStep()) {
            QuestionThreadState state;
            state.status = t.getColumn(0).getString();
            state.last_message_at = t.getColumn(1).getString();
            // These three columns may be NULL: resolved_at and closed_reason are cleared whenever
            // post_question or reopen_question_thread opens the thread.
            state.last_message_by_role = optional_text(t.getColumn(2));
            state.resolved_at = optional_text(t.getColumn(3));
            state.closed_reason = optional_text(t.getColumn(4));
            out.thread = std::move(state);
        }
        return out;
    });
}

// Gives back the trimmed copy that should be stored, not just a verdict. post_question does no
// checking of its own, so its text has to come through here first.
Result<std::string> checked_question_text(std::string_view body) {
    const std::string_view text = trim_unicode_space(body);
    // Trimming comes before this test, so a body made up only of spaces or line breaks is refused
    // as empty.
    if (text.empty()) return fail(CoreError::validation("error.question.empty_body"));
    // The limit counts bytes after trimming, not characters: in UTF-8 an "é" uses two. A text of
    // exactly kMaxQuestionBytes still passes.
    if (text.size() > kMaxQuestionBytes) return fail(CoreError::validation("error.question.too_long"));
    return std::string(text);
}

// Stores one message and brings its thread row up to date in the same transaction, then returns
// the new id, role and time. The pool must not be null, since it is dereferenced at once. Name and
// role are looked up before the transaction starts, each over a connection of its own.
Result<PostedQuestion> post_question(const storage::PoolHandle& pool, const std::string& company,
                                     std::int64_t transaction_id, const std::string& user_id,
                                     const std::string& text) {
    // The name is copied into the message row, and load_question_thread reads it from there, so a
    // later change in users leaves older messages as they were.
    const std::string display_name = display_name_of(*pool, user_id);
    PostedQuestion posted;
    posted.author_role = question_author_role(pool, user_id);
    // Taken once and used for both the message and the thread, so last_message_at equals the
    // created_at of the message that set it.
    posted.created_at = format_rfc3339(std::chrono::system_clock::now());
    auto stored = storage::with_transaction<std::int64_t>(*pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // The existence check shares the write, so a message never lands on a booking
        // that was removed in between.
        SQLite::Statement exists(db, "SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2");
        exists.bind(1, company);
        exists.bind(2, transaction_id);
        // This return comes before the first insert, so an unknown booking, or one that belongs to
        // another company, leaves neither a message nor a thread behind.
        if (!exists.executeStep()) return fail(CoreError::not_found("Transaction", std::to_string(transaction_id)));

        SQLite::Statement insert(db,
                                 "INSERT INTO transaction_questions (company_id, transaction_id, author_user_id, "
                                 "author_display_name, author_role, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                                 "?6, ?7)");
        insert.bind(1, company);
        insert.bind(2, transaction_id);
        insert.bind(3, user_id);
        insert.bind(4, display_name);
        insert.bind(5, posted.author_role);
        insert.bind(6, text);
        insert.bind(7, posted.created_at);
        insert.exec();
        // The id has to be read before the thread statement runs: that statement may insert a row
        // too, and SQLite would then report the thread's rowid instead of the message's.
        const std::int64_t id = db.getLastInsertRowid();

        // Every new message, from either side, opens a resolved thread again.
        SQLite::Statement thread(
            db,
            "INSERT INTO transaction_question_threads (company_id, transaction_id, status, last_message_at, "
            "last_message_by_role, resolved_by, resolved_at, closed_reason) VALUES (?1, ?2, 'open', ?3, ?4, NULL, "
            "NULL, NULL) ON CONFLICT(company_id, transaction_id) DO UPDATE SET status = 'open', last_message_at = "
            "excluded.last_message_at, last_message_by_role = excluded.last_message_by_role, resolved_by = NULL, "
            "resolved_at = NULL, closed_reason = NULL");
        thread.bind(1, company);
        thread.bind(2, transaction_id);
        thread.bind(3, posted.created_at);
        thread.bind(4, posted.author_role);
        thread.exec();
        return id;
    });
    // The id is set only after the transaction has succeeded, so a PostedQuestion with an id
    // stands for a stored message.
    if (!stored) return fail(std::move(stored.error()));
    posted.id = *stored;
    return posted;
}

// Marks a thread as resolved and returns the time that was stored, so the caller can show it
// without another read.
Result<std::string> resolve_question_thread(storage::Pool& pool, const std::string& company,
                                            std::int64_t transaction_id, const std::string& user_id) {
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto changed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        // There is no condition on the current status: resolving a thread twice succeeds and
        // replaces the earlier user and time. closed_reason is left alone.
        SQLite::Statement q(db,
                            "UPDATE transaction_question_threads SET status = 'resolved', resolved_by = ?1, "
                            "resolved_at = ?2 WHERE company_id = ?3 AND transaction_id = ?4");
        q.bind(1, user_id);
        q.bind(2, now);
        q.bind(3, company);
        q.bind(4, transaction_id);
        return q.exec();
    });
    if (!changed) return fail(std::move(changed.error()));
    // SQLite counts matched rows even when the values stay the same, so zero can only mean that
    // this company has no thread for the transaction.
    if (*changed == 0) return fail(CoreError::not_found("QuestionThread", std::to_string(transaction_id)));
    return now;
}

// Opens a thread again without a new message, so last_message_at and last_message_by_role stay as
// they were. A thread that is already open matches as well and counts as success.
Result<void> reopen_question_thread(storage::Pool& pool, const std::string& company, std::int64_t transaction_id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Only the thread of a booking that exists opens again: one whose booking was
        // deleted can no longer be answered.
        SQLite::Statement q(db,
                            "UPDATE transaction_question_threads SET status = 'open', resolved_by = NULL, "
                            "resolved_at = NULL, closed_reason = NULL WHERE company_id = ?1 AND transaction_id = ?2 "
                            "AND EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = ?1 AND t.id = ?2)");
        q.bind(1, company);
        q.bind(2, transaction_id);
        // A changed row settles the matter; the query below runs only to find out why nothing
        // matched.
        if (q.exec() > 0) return {};
        // No change has two possible causes, a missing thread or a missing booking. If the thread
        // is there, the EXISTS test must have failed, and the error names the transaction instead
        // of the thread.
        SQLite::Statement thread(
            db, "SELECT 1 FROM transaction_question_threads WHERE company_id = ?1 AND transaction_id = ?2");
        thread.bind(1, company);
        thread.bind(2, transaction_id);
        if (thread.executeStep()) return fail(CoreError::not_found("Transaction", std::to_string(transaction_id)));
        return fail(CoreError::not_found("QuestionThread", std::to_string(transaction_id)));
    });
}

// Lists up to 100 threads, latest message first, each with its booking's details and message
// count. "all" and "resolved" are recognised exactly as written; anything else, including an empty
// status, gives the open ones.
Result<std::vector<ThreadOverviewItem>> list_question_threads(storage::Pool& pool, const std::string& company,
                                                              std::string_view status) {
    // The status condition is one of three fixed texts, never the request's own.
    std::string_view condition = " AND status = 'open'";
    // Each condition starts with its own " AND", so the empty text for "all" leaves a valid WHERE
    // clause.
    if (status == "all") {
        condition = "";
    } else if (status == "resolved") {
        condition = " AND status = 'resolved'";
    }
    // A thread whose booking is gone is listed only when its deletion closed it: an earlier
    // build left the threads of deleted bookings open, and those no longer count.
    const std::string sql =
        "SELECT th.transaction_id, th.status, th.last_message_at, th.last_message_by_role, th.resolved_at, t.date, "
        "t.description, t.journal_id, (SELECT COUNT(*) FROM transaction_questions q WHERE q.company_id = "
        "th.company_id AND q.transaction_id = th.transaction_id) as msg_count, th.closed_reason FROM "
        "transaction_question_threads th LEFT JOIN transactions t ON t.company_id = th.company_id AND t.id = "
        "th.transaction_id WHERE th.company_id = ?1 AND (t.id IS NOT NULL OR th.closed_reason IS NOT NULL) " +
        std::string(condition) + " ORDER BY th.last_message_at DESC LIMIT 100";
    return storage::with_connection<std::vector<ThreadOverviewItem>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ThreadOverviewItem>> {
            SQLite::Statement q(db, sql);
            q.bind(1, company);
            std::vector<ThreadOverviewItem> out;
            while (q.executeStep()) {
                ThreadOverviewItem item;
                item.transaction_id = q.getColumn(0).getInt64();
                item.status = q.getColumn(1).getString();
                item.last_message_at = q.getColumn(2).getString();
                item.last_message_by_role = optional_text(q.getColumn(3));
                item.resolved_at = optional_text(q.getColumn(4));
                // The three booking fields come from the LEFT JOIN and are absent when the booking
                // is gone; such an item is listed because closed_reason is set.
                item.tx_date = optional_text(q.getColumn(5));
                item.tx_description = optional_text(q.getColumn(6));
                item.journal_id = optional_text(q.getColumn(7));
                item.msg_count = q.getColumn(8).isInteger() ? q.getColumn(8).getInt64() : 0;
                item.closed_reason = optional_text(q.getColumn(9));
                out.push_back(std::move(item));
            }
            return out;
        });
}

}  // namespace vorandel::api::collaboration
