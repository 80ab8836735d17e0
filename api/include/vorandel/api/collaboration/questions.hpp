#pragma once
// Question threads on bookings: the messages between client and accountant on one
// transaction, the thread's open/resolved state and the overview of a company's threads.
//
// Deleting a booking closes its threads in that same write (a trigger of the schema, so
// every road that deletes bookings does): an open thread becomes resolved, and every
// thread of the booking keeps its messages and names why, "booking deleted".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::collaboration {

inline constexpr std::size_t kMaxQuestionBytes = 4000;

// Whether the caller may read (posting false) or post (posting true) in the company's
// threads: always in single-user mode; otherwise the session user must hold one of the
// keys of the set ("client.view", "report.view" to read; "client.view", "booking.review",
// "booking.update", "booking.create" to post). No administrator shortcut.
bool question_access_allowed(const AppState& state, const Headers& headers, std::string_view company_id,
                             bool posting);

// "accountant" for a member of an Admin, Boekhouder or Api group of any company, else
// "client" (also when the lookup fails).
std::string question_author_role(const storage::PoolHandle& pool, std::string_view user_id);

struct QuestionMessage {
    std::int64_t id = 0;
    std::string author_user_id;
    std::string author_display_name;
    std::string author_role;
    std::string body;
    std::string created_at;
};

struct QuestionThreadState {
    std::string status;
    std::string last_message_at;
    std::optional<std::string> last_message_by_role;
    std::optional<std::string> resolved_at;
    std::optional<std::string> closed_reason;  // set when the thread was closed for a reason of the system
};

struct QuestionThread {
    std::vector<QuestionMessage> messages;
    std::optional<QuestionThreadState> thread;  // none while nobody posted
};

Result<QuestionThread> load_question_thread(storage::Pool& pool, const std::string& company,
                                            std::int64_t transaction_id);

// The text as stored: trimmed of Unicode white space, not empty, at most 4000 bytes.
Result<std::string> checked_question_text(std::string_view body);

struct PostedQuestion {
    std::int64_t id = 0;
    std::string author_role;
    std::string created_at;
};

// Stores one message by the user and opens the thread (again); the transaction must
// exist in the company. Message and thread change land together.
Result<PostedQuestion> post_question(const storage::PoolHandle& pool, const std::string& company,
                                     std::int64_t transaction_id, const std::string& user_id,
                                     const std::string& text);

// Resolves (returns the time written) or reopens the thread of a transaction; a
// transaction without a thread is NotFound. A thread whose booking is gone is not opened
// again: NotFound "Transaction".
Result<std::string> resolve_question_thread(storage::Pool& pool, const std::string& company,
                                            std::int64_t transaction_id, const std::string& user_id);
Result<void> reopen_question_thread(storage::Pool& pool, const std::string& company, std::int64_t transaction_id);

struct ThreadOverviewItem {
    std::int64_t transaction_id = 0;
    std::string status;
    std::string last_message_at;
    std::optional<std::string> last_message_by_role;
    std::optional<std::string> resolved_at;
    std::optional<std::string> tx_date;
    std::optional<std::string> tx_description;
    std::optional<std::string> journal_id;
    std::int64_t msg_count = 0;
    std::optional<std::string> closed_reason;
};

// The company's threads, newest activity first, at most 100. `status` "all" lists
// every thread, "resolved" the resolved ones, anything else the open ones. Only threads
// of bookings that exist, or that were closed with their booking's deletion, are listed.
Result<std::vector<ThreadOverviewItem>> list_question_threads(storage::Pool& pool, const std::string& company,
                                                              std::string_view status);

}  // namespace vorandel::api::collaboration
