// The mend, once, of what books of earlier builds left naming bookings (earlier_books.hpp).

#include "earlier_books.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rests_on/rests_on.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/outside_items.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {

namespace {

// ---- staged bank lines ----

// The mark a booking keeps of the staged line it gave back: a row of its company's settings,
// key this prefix and the booking's number, value "<line>|<account>", as the staged-line
// judge reads it. Written here in the settings, where the marks of the builds this mend
// follows live.
constexpr std::string_view kMarkPrefix = "bank_line_given_back_";

// Every booked line with the lines of its booking, in the order staged: a booking is gone
// when it has no lines (every booking holds lines; its lines go with it). The condition on
// line_nr keeps a booking's lines read by its key, whatever the planner's statistics say of
// the other indexes.
constexpr const char* kBookedLines =
    "SELECT l.company_id, l.id, COALESCE(l.bank_account_iban, ''), l.amount, l.debit_credit, "
    "substr(l.statement_date, 1, 10), l.booked_transaction_id, l.booked_account_id, "
    "tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) "
    "FROM bank_staging_lines l "
    "LEFT JOIN transaction_lines tl ON tl.company_id = l.company_id AND tl.transaction_id = l.booked_transaction_id "
    "AND tl.line_nr > 0 WHERE l.status = 'booked' ORDER BY l.id";
// The stornos and the bookings they reverse.
// Only a storno in the books reverses: one that waits for a decision, or that a decision
// rejected, took nothing away.
constexpr const char* kStornos =
    "SELECT company_id, id, reverses_id FROM transactions WHERE reverses_id IS NOT NULL AND is_posted = 1";
constexpr const char* kMarks =
    "SELECT company_id, key, value FROM settings WHERE substr(key, 1, 21) = 'bank_line_given_back_' "
    "ORDER BY company_id, key";
constexpr const char* kLine =
    "SELECT COALESCE(bank_account_iban, ''), amount, debit_credit, substr(statement_date, 1, 10), status, "
    "booked_account_id FROM bank_staging_lines WHERE company_id = ?1 AND id = ?2";
constexpr const char* kBookingExists = "SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr const char* kBookingLines =
    "SELECT account_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines WHERE company_id = ?1 "
    "AND transaction_id = ?2 AND line_nr > 0";
// What every booking moves one account by: its lines on it, by booking (read from an index
// that holds them whole, in the order booked). Where a booking that holds a line's money is
// looked for.
constexpr const char* kAccountMoves =
    "SELECT transaction_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines "
    "WHERE company_id = ?1 AND account_id = ?2 ORDER BY transaction_id";
constexpr const char* kBookingDate = "SELECT date FROM transactions WHERE company_id = ?1 AND id = ?2";
// The lines of a statement account that stay booked, on the account it is kept on, at
// once; those left as they are (?4, a JSON list of their numbers) are not touched.
constexpr const char* kNoteAccount =
    "UPDATE bank_staging_lines SET booked_account_id = ?3 WHERE company_id = ?1 AND "
    "COALESCE(bank_account_iban, '') = ?2 AND status = 'booked' AND booked_account_id IS NOT ?3 AND "
    "id NOT IN (SELECT value FROM json_each(?4))";
// The writes of the mend go in batches, each a JSON list of numbers (lines, bookings)
// bound as one value, so that every changed row costs one lookup by its key.
// ?1 a list of [line, booking]: each line booked by its booking on account ?2.
constexpr const char* kBookBy =
    "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = json_extract(j.value, '$[1]'), "
    "booked_at = datetime('now'), booked_account_id = ?2 FROM json_each(?1) j "
    "WHERE bank_staging_lines.id = json_extract(j.value, '$[0]')";
// ?1 a list of lines, back in the inbox.
constexpr const char* kGiveBack =
    "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL, "
    "booked_account_id = NULL WHERE id IN (SELECT value FROM json_each(?1))";
// ?2 a list of [booking, line]: the mark of each booking of company ?1 names its line on
// account ?3.
constexpr const char* kWriteMarks =
    "INSERT INTO settings (company_id, key, value) SELECT ?1, 'bank_line_given_back_' || json_extract(value, '$[0]'), "
    "json_extract(value, '$[1]') || '|' || ?3 FROM json_each(?2) WHERE true "
    "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value";
// ?2 a list of bookings of company ?1 that keep no mark any more.
constexpr const char* kDropMarks =
    "DELETE FROM settings WHERE company_id = ?1 AND key IN (SELECT 'bank_line_given_back_' || value FROM "
    "json_each(?2))";

// A list of numbers as JSON.
class NumberList {
public:
    void add(std::int64_t n) { text_ += (text_.empty() ? "" : ",") + std::to_string(n); }
    void add(std::int64_t a, std::int64_t b) {
        text_ += (text_.empty() ? "[" : ",[") + std::to_string(a) + "," + std::to_string(b) + "]";
    }
    [[nodiscard]] bool empty() const { return text_.empty(); }
    [[nodiscard]] std::string json() const { return "[" + text_ + "]"; }

private:
    std::string text_;
};

// Numbers looked up often: sorted once, then searched.
class NumberSet {
public:
    void insert(std::int64_t n) {
        numbers_.push_back(n);
        sorted_ = false;
    }
    [[nodiscard]] bool contains(std::int64_t n) const {
        if (!sorted_) {
            std::ranges::sort(numbers_);
            sorted_ = true;
        }
        return std::ranges::binary_search(numbers_, n);
    }

private:
    mutable std::vector<std::int64_t> numbers_;
    mutable bool sorted_ = true;
};

// A statement stepped through SQLite's own calls: the mend reads every booked line with the
// lines of its booking, and the wrapper's cost per column adds up there. A failure throws,
// as the wrapper's does.
class Rows {
public:
    Rows(SQLite::Database& db, const char* sql) : db_(db.getHandle()) {
        if (const int rc = sqlite3_prepare_v2(db_, sql, -1, &q_, nullptr); rc != SQLITE_OK) {
            throw SQLite::Exception(db_, rc);
        }
    }
    ~Rows() { sqlite3_finalize(q_); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    Rows& bind(int i, std::string_view text) {
        check(sqlite3_bind_text(q_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Rows& bind(int i, std::int64_t value) {
        check(sqlite3_bind_int64(q_, i, value));
        return *this;
    }
    // The next row; false when there is none (the statement is then ready to run again).
    bool step() {
        const int rc = sqlite3_step(q_);
        if (rc == SQLITE_ROW) return true;
        sqlite3_reset(q_);
        if (rc == SQLITE_DONE) return false;
        throw SQLite::Exception(db_, rc);
    }
    // Runs a write; the rows it changed.
    std::int64_t run() {
        while (step()) {
        }
        return sqlite3_changes64(db_);
    }
    [[nodiscard]] bool null(int column) const { return sqlite3_column_type(q_, column) == SQLITE_NULL; }
    [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(q_, column); }
    [[nodiscard]] std::string_view text(int column) const {
        const auto* text = sqlite3_column_text(q_, column);
        if (text == nullptr) return {};
        return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(q_, column))};
    }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
    }

    sqlite3* db_;
    sqlite3_stmt* q_ = nullptr;
};

// Texts read on many rows (companies, statement accounts, ledger accounts), kept once and
// known by number.
class Names {
public:
    int of(std::string_view text) {
        if (last_ >= 0 && names_[static_cast<std::size_t>(last_)] == text) return last_;
        auto it = index_.find(text);
        if (it == index_.end()) {
            it = index_.emplace(std::string(text), static_cast<int>(names_.size())).first;
            names_.push_back(it->first);
        }
        return last_ = it->second;
    }
    [[nodiscard]] const std::string& operator[](int n) const { return names_[static_cast<std::size_t>(n)]; }

private:
    std::map<std::string, int, std::less<>> index_;
    std::vector<std::string> names_;
    int last_ = -1;
};

constexpr int kNoAccount = -1;

// What a booking moves each of its accounts by (debit − credit, in the base currency).
using Moves = std::vector<std::pair<int, Decimal>>;

// Adds a line of a booking to its moves; false when its amount does not read.
bool add_move(Moves& moves, int account, std::string_view side, std::string_view amount) {
    auto it = std::ranges::find(moves, account, &Moves::value_type::first);
    if (it == moves.end()) it = moves.emplace(moves.end(), account, Decimal{});
    return rests_on::add_booked_movement(it->second, side, amount);
}

// A booking as the judgement of a line sees it: whether it exists, whether a storno reverses
// it, and the accounts it moves by exactly the line's movement.
struct Booking {
    std::int64_t id = 0;
    bool exists = false;
    bool reversed = false;
    bool readable = true;
    std::vector<int> moves_line;

    [[nodiscard]] bool stands() const { return exists && !reversed; }
    [[nodiscard]] bool moves(int account) const {
        return account != kNoAccount && std::ranges::find(moves_line, account) != moves_line.end();
    }
};

std::vector<int> accounts_moved_by(const Moves& moves, const Decimal& movement) {
    std::vector<int> out;
    for (const auto& [account, net] : moves) {
        if (net == movement) out.push_back(account);
    }
    return out;
}

// The mark of a booking that gave the line back, and the account it names as stored.
struct Mark {
    Booking booking;
    std::string account;
};

enum class Status : unsigned char { Booked, Unbooked, Other };

struct Line {
    std::int64_t id = 0;
    int iban = 0;
    std::string date;
    Status status = Status::Booked;
    int account = kNoAccount;        // booked_account_id as stored
    std::optional<Booking> booking;  // the booking it is booked by, while booked
    std::vector<Mark> marks;
    Decimal movement;
    bool readable = true;
};

// What becomes of one line.
struct Verdict {
    enum class Kind : unsigned char { Stays, Lost, BookedAgain } kind = Kind::Stays;
    std::optional<std::int64_t> booking;  // BookedAgain: the marking booking that books it
};

// A line is judged on the ledger account its statement account is kept on (`bank`): a
// booked line stays while its booking stands and moves that account by its amount; a line
// given back is booked again by a booking that keeps its mark, stands and moves it so; the
// others are lost.
Verdict judge(const Line& line, int bank) {
    if (line.status == Status::Booked) {
        // A line marked booked without its booking is booked by none.
        if (line.booking && line.booking->stands() && line.booking->moves(bank)) return {};
        return {Verdict::Kind::Lost, std::nullopt};
    }
    for (const auto& mark : line.marks) {
        if (mark.booking.stands() && mark.booking.moves(bank)) return {Verdict::Kind::BookedAgain, mark.booking.id};
    }
    return {Verdict::Kind::Lost, std::nullopt};
}

// A booking's or a line's number as a mark writes it: digits alone, no sign.
std::optional<std::int64_t> mark_number(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    return whole_number(text);
}

class StagedLinesMend {
public:
    StagedLinesMend(SQLite::Database& db, MendedBooks& out) : db_(db), out_(out) {}

    void run() {
        read_stornos();
        read_booked_lines();
        read_marks();
        for (auto& [company, lines] : companies_) mend_company(company, lines);
    }

private:
    struct Lines {
        std::vector<Line> all;
        std::unordered_map<std::int64_t, std::size_t> at;  // filled once a mark names a line
    };
    struct Stornos {
        NumberSet stornos;
        NumberSet reversed;
    };

    void read_stornos() {
        Rows q(db_, kStornos);
        while (q.step()) {
            Stornos& s = stornos_[companies_names_.of(q.text(0))];
            s.stornos.insert(q.integer(1));
            s.reversed.insert(q.integer(2));
        }
    }
    [[nodiscard]] const Stornos& stornos_of(int company) const {
        static const Stornos kNone;
        const auto it = stornos_.find(company);
        return it == stornos_.end() ? kNone : it->second;
    }

    void read_booked_lines() {
        Rows q(db_, kBookedLines);
        Line* line = nullptr;
        Moves moves;
        const auto finish = [&] {
            if (line == nullptr || !line->booking) return;
            if (!line->booking->readable) line->readable = false;
            if (line->readable) line->booking->moves_line = accounts_moved_by(moves, line->movement);
            moves.clear();
        };
        int company = -1;
        const Stornos* stornos = nullptr;
        while (q.step()) {
            const std::int64_t id = q.integer(1);
            if (line == nullptr || id != line->id) {
                finish();
                if (const int c = companies_names_.of(q.text(0)); c != company) {
                    company = c;
                    stornos = &stornos_of(company);
                }
                line = &companies_[company].all.emplace_back();
                line->id = id;
                line->iban = ibans_.of(q.text(2));
                line->date = q.text(5);
                const auto movement = rests_on::staged_line_movement(q.text(3), q.text(4) == "Credit");
                line->readable = movement.has_value();
                if (movement) line->movement = *movement;
                if (!q.null(7)) line->account = accounts_.of(q.text(7));
                if (!q.null(6)) {
                    Booking& b = line->booking.emplace();
                    b.id = q.integer(6);
                    b.exists = !q.null(8);
                    b.reversed = b.exists && stornos->reversed.contains(b.id);
                }
            }
            if (q.null(8)) continue;
            if (!add_move(moves, accounts_.of(q.text(8)), q.text(9), q.text(10))) line->booking->readable = false;
        }
        finish();
    }

    void read_marks() {
        Rows q(db_, kMarks);
        while (q.step()) {
            const std::string company_name(q.text(0));
            const std::string key(q.text(1));
            const std::string value(q.text(2));
            const auto booking = mark_number(std::string_view(key).substr(kMarkPrefix.size()));
            const auto bar = value.find('|');
            const auto line_id =
                bar == std::string::npos ? std::nullopt : mark_number(std::string_view(value).substr(0, bar));
            if (!booking || !line_id) {
                // Not a mark this build wrote: left as it is.
                spdlog::warn("Migration: the setting {} of company {} is no mark of a bank line; left as it is", key,
                             company_name);
                continue;
            }
            const int company = companies_names_.of(company_name);
            Lines& lines = companies_[company];
            if (lines.at.empty()) {
                for (std::size_t i = 0; i < lines.all.size(); ++i) lines.at.emplace(lines.all[i].id, i);
            }
            auto found = lines.at.find(*line_id);
            if (found == lines.at.end()) {
                auto read = read_line(company_name, *line_id);
                if (!read) continue;  // a line that is gone: the mark names nothing
                found = lines.at.emplace(*line_id, lines.all.size()).first;
                lines.all.push_back(std::move(*read));
            }
            Line& line = lines.all[found->second];
            line.marks.push_back(Mark{read_booking(company, *booking, line), value.substr(bar + 1)});
            if (!line.marks.back().booking.readable) line.readable = false;
        }
    }

    std::optional<Line> read_line(const std::string& company, std::int64_t id) {
        Rows q(db_, kLine);
        q.bind(1, company).bind(2, id);
        if (!q.step()) return std::nullopt;
        Line line;
        line.id = id;
        line.iban = ibans_.of(q.text(0));
        line.date = q.text(3);
        line.status = q.text(4) == "booked" ? Status::Booked : q.text(4) == "unbooked" ? Status::Unbooked : Status::Other;
        if (!q.null(5)) line.account = accounts_.of(q.text(5));
        const auto movement = rests_on::staged_line_movement(q.text(1), q.text(2) == "Credit");
        line.readable = movement.has_value();
        if (movement) line.movement = *movement;
        while (q.step()) {
        }
        return line;
    }

    // The booking `id` a mark names, read on its own (the marks name few bookings).
    Booking read_booking(int company, std::int64_t id, const Line& line) {
        Booking b;
        b.id = id;
        {
            Rows q(db_, kBookingExists);
            q.bind(1, companies_names_[company]).bind(2, id);
            if (!q.step()) return b;
            while (q.step()) {
            }
        }
        b.exists = true;
        b.reversed = stornos_of(company).reversed.contains(id);
        Moves moves;
        Rows q(db_, kBookingLines);
        q.bind(1, companies_names_[company]).bind(2, id);
        while (q.step()) {
            if (!add_move(moves, accounts_.of(q.text(0)), q.text(1), q.text(2))) b.readable = false;
        }
        if (b.readable && line.readable) b.moves_line = accounts_moved_by(moves, line.movement);
        return b;
    }

    // The ledger account each statement account of the company is kept on: the account on
    // which the bookings of its lines (standing, reversed or changed since) book those
    // lines' amounts most often; of two as often, the one of the line staged first.
    static std::unordered_map<int, int> bank_accounts(const Lines& lines) {
        struct Tally {
            std::int64_t count = 0;
            std::int64_t first_line = 0;
        };
        std::map<std::pair<int, int>, Tally> votes;  // by statement account and ledger account
        const auto vote = [&](const Line& line, const Booking& booking) {
            if (!booking.exists || !booking.readable) return;
            for (const int account : booking.moves_line) {
                Tally& t = votes[{line.iban, account}];
                if (t.count++ == 0 || line.id < t.first_line) t.first_line = line.id;
            }
        };
        for (const auto& line : lines.all) {
            if (!line.readable) continue;
            if (line.booking && line.status == Status::Booked) vote(line, *line.booking);
            for (const auto& mark : line.marks) vote(line, mark.booking);
        }
        std::unordered_map<int, int> out;
        std::unordered_map<int, Tally> best;
        for (const auto& [key, t] : votes) {
            const auto [it, fresh] = best.try_emplace(key.first, t);
            if (fresh || t.count > it->second.count ||
                (t.count == it->second.count && t.first_line < it->second.first_line)) {
                it->second = t;
                out[key.first] = key.second;
            }
        }
        return out;
    }

    void mend_company(int company, Lines& lines) {
        const std::string& company_name = companies_names_[company];
        const auto banks = bank_accounts(lines);
        const auto bank_of = [&](const Line& line) {
            const auto it = banks.find(line.iban);
            return it == banks.end() ? kNoAccount : it->second;
        };

        // Bookings that name a staged line, or gave one back, hold no other line's money.
        NumberSet taken;
        for (const auto& line : lines.all) {
            if (line.booking) taken.insert(line.booking->id);
            for (const auto& mark : line.marks) taken.insert(mark.booking.id);
        }

        // What the judgement writes, per bank account where it names one.
        struct Writes {
            NumberList marks;      // [booking, line]
            NumberList booked_by;  // [line, booking]
        };
        std::map<int, Writes> writes;
        NumberList given_back;
        NumberList dropped_marks;
        // Per statement account, the lines left as they are (not noted with the others).
        std::map<int, std::string> left;
        std::map<int, std::vector<Line*>> lost;  // by the account that would hold their money
        for (auto& line : lines.all) {
            if (!line.readable) {
                ++out_.lines_unreadable;
                std::string& ids = left[line.iban];
                ids += (ids.empty() ? "" : ",") + std::to_string(line.id);
                spdlog::warn("Migration: staged bank line {} of company {} or its booking holds an amount that does "
                             "not read; left as it is",
                             line.id, company_name);
                continue;
            }
            const int bank = bank_of(line);
            const bool judged = line.status == Status::Booked || (line.status == Status::Unbooked && !line.marks.empty());
            const Verdict v = judged ? judge(line, bank) : Verdict{};
            // The marks on the line's bank account, but the one of a booking that books the
            // line again.
            for (const auto& mark : line.marks) {
                if (v.kind == Verdict::Kind::BookedAgain && mark.booking.id == v.booking) continue;
                if (bank != kNoAccount && mark.account != accounts_[bank]) {
                    writes[bank].marks.add(mark.booking.id, line.id);
                }
            }
            if (!judged) continue;
            switch (v.kind) {
                case Verdict::Kind::Stays:
                    break;  // noted with the others of its statement account below
                case Verdict::Kind::BookedAgain:
                    writes[bank].booked_by.add(line.id, *v.booking);
                    dropped_marks.add(*v.booking);
                    ++out_.lines_held_elsewhere;
                    break;
                case Verdict::Kind::Lost:
                    if (bank == kNoAccount) {
                        // No booking tells on which account its statement account is kept.
                        if (line.status == Status::Booked) given_back.add(line.id);
                        break;
                    }
                    // The booking that gave the line back keeps its mark, on the line's bank
                    // account: should it book the amount there again (its storno deleted, its
                    // change undone), it books the line, or is refused while another does.
                    if (line.status == Status::Booked && line.booking && line.booking->exists) {
                        writes[bank].marks.add(line.booking->id, line.id);
                    }
                    lost[bank].push_back(&line);
                    break;
            }
        }

        // A lost line whose money a standing booking already holds is booked by it; the
        // others are back in the inbox.
        for (auto& [account, waiting] : lost) {
            const auto holders = holding_bookings(company, account, waiting, taken);
            for (const Line* line : waiting) {
                if (const auto it = holders.find(line->id); it != holders.end()) {
                    writes[account].booked_by.add(line->id, it->second);
                    ++out_.lines_held_elsewhere;
                } else if (line->status == Status::Booked) {
                    given_back.add(line->id);
                }
            }
        }

        write(company_name, writes, given_back, dropped_marks);

        // The lines that stay booked, noted on their statement account's bank account at once.
        std::map<int, int> noted;  // statement account → bank account
        for (const auto& [iban, bank] : banks) noted.emplace(iban, bank);
        Rows note(db_, kNoteAccount);
        for (const auto& [iban, bank] : noted) {
            const auto it = left.find(iban);
            note.bind(1, company_name).bind(2, ibans_[iban]).bind(3, accounts_[bank]);
            note.bind(4, "[" + (it == left.end() ? std::string() : it->second) + "]");
            out_.lines_noted += note.run();
        }
    }

    // Per lost line of `account` (taken in the order staged), the booking that holds its
    // money: the first standing booking of the line's day, no storno and not taken, that
    // moves the account by the line's amount. Each booking holds one line.
    std::unordered_map<std::int64_t, std::int64_t> holding_bookings(int company, int account,
                                                                    const std::vector<Line*>& lines,
                                                                    NumberSet& taken) {
        // The lines waiting for a booking of their movement, by that movement, in the order
        // staged.
        std::map<Decimal, std::vector<const Line*>> waiting;
        for (const Line* line : lines) waiting[line->movement].push_back(line);
        const Stornos& stornos = stornos_of(company);
        const std::string& company_name = companies_names_[company];
        // The bookings that move the account by one of those movements, in the order booked.
        std::vector<std::pair<std::int64_t, std::vector<const Line*>*>> moving;
        {
            Rows q(db_, kAccountMoves);
            q.bind(1, company_name).bind(2, accounts_[account]);
            std::int64_t booking = 0;
            bool counts = false;  // a standing booking of no staged line, no storno, its amounts read
            Decimal net;
            const auto finish = [&] {
                if (!counts) return;
                if (const auto it = waiting.find(net); it != waiting.end()) moving.emplace_back(booking, &it->second);
            };
            bool first = true;
            while (q.step()) {
                const std::int64_t id = q.integer(0);
                if (first || id != booking) {
                    if (!first) finish();
                    first = false;
                    booking = id;
                    net = Decimal{};
                    counts = !taken.contains(id) && !stornos.stornos.contains(id) && !stornos.reversed.contains(id);
                }
                // A booking whose amount does not read holds nothing it could be matched by.
                if (counts && !rests_on::add_booked_movement(net, q.text(1), q.text(2))) counts = false;
            }
            if (!first) finish();
        }
        std::unordered_map<std::int64_t, std::int64_t> out;
        Rows date(db_, kBookingDate);
        for (const auto& [booking, candidates] : moving) {
            if (candidates->empty()) continue;
            date.bind(1, company_name).bind(2, booking);
            if (!date.step()) continue;
            const std::string day(date.text(0));
            while (date.step()) {
            }
            const auto line = std::ranges::find_if(*candidates, [&](const Line* l) { return l->date == day; });
            if (line == candidates->end()) continue;
            out.emplace((*line)->id, booking);
            taken.insert(booking);
            candidates->erase(line);
        }
        return out;
    }

    template <typename Writes>
    void write(const std::string& company, const std::map<int, Writes>& writes, const NumberList& given_back,
               const NumberList& dropped_marks) {
        for (const auto& [account, w] : writes) {
            if (w.marks.empty()) continue;
            Rows q(db_, kWriteMarks);
            out_.marks_written += q.bind(1, company).bind(2, w.marks.json()).bind(3, accounts_[account]).run();
        }
        if (!dropped_marks.empty()) Rows(db_, kDropMarks).bind(1, company).bind(2, dropped_marks.json()).run();
        for (const auto& [account, w] : writes) {
            if (w.booked_by.empty()) continue;
            Rows q(db_, kBookBy);
            q.bind(1, w.booked_by.json()).bind(2, accounts_[account]).run();
        }
        if (!given_back.empty()) out_.lines_given_back += Rows(db_, kGiveBack).bind(1, given_back.json()).run();
    }

    SQLite::Database& db_;
    MendedBooks& out_;
    Names companies_names_;
    Names ibans_;
    Names accounts_;
    std::map<int, Stornos> stornos_;
    std::map<int, Lines> companies_;
};

// ---- drafts of outside items ----

// Confirmed drafts whose booking is gone or reversed, and drafts brought back to review by
// the earlier repair or a road since.
constexpr const char* kDraftsToJudge =
    "SELECT e.id, e.company_id, e.provider, e.external_id, e.event_type, COALESCE(e.provider_account, ''), "
    "e.match_status FROM integration_events e WHERE (e.match_status IN ('confirmed', 'auto_booked') AND "
    "e.transaction_id IS NOT NULL AND NOT ";
constexpr const char* kDraftsToJudgeTail =
    ") OR (e.match_status = 'pending_review' AND e.returned_from_transaction_id IS NOT NULL AND "
    "e.transaction_id IS NULL) ORDER BY e.company_id, e.id";
constexpr const char* kDraftNamesHolder = "UPDATE integration_events SET transaction_id = ?2 WHERE id = ?1";
constexpr const char* kDraftOutOfReview =
    "UPDATE integration_events SET match_status = 'confirmed', transaction_id = ?2, returned_from_transaction_id = "
    "NULL WHERE id = ?1";
constexpr const char* kDraftBackToReview =
    "UPDATE integration_events SET match_status = 'pending_review', returned_from_transaction_id = transaction_id, "
    "transaction_id = NULL WHERE id = ?1";

void mend_drafts(SQLite::Database& db, MendedBooks& out) {
    struct Judged {
        std::string id;
        bool confirmed = false;  // else back in review already
        std::optional<std::string> holder;
    };
    std::vector<Judged> judged;
    {
        SQLite::Statement q(db, std::string(kDraftsToJudge) + draft_names_standing_booking_sql("e") +
                                    kDraftsToJudgeTail);
        while (q.executeStep()) {
            const OutsideItem item{q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getString(),
                                   q.getColumn(4).getString(), q.getColumn(5).getString()};
            Judged j{q.getColumn(0).getString(), q.getColumn(6).getString() != "pending_review", std::nullopt};
            if (const auto holder = draft_holding_item_in(db, item, OtherDrafts::OtherThan, j.id, true)) {
                j.holder = holder->standing_transaction_id;
            }
            judged.push_back(std::move(j));
        }
    }
    for (const auto& j : judged) {
        if (j.holder) {
            CachedStatement q(db, j.confirmed ? kDraftNamesHolder : kDraftOutOfReview);
            q->bind(1, j.id);
            q->bind(2, *j.holder);
            q->exec();
            ++out.drafts_held_elsewhere;
        } else if (j.confirmed) {
            CachedStatement q(db, kDraftBackToReview);
            q->bind(1, j.id);
            q->exec();
            ++out.drafts_back_in_review;
        }
    }
}

// ---- documents and margin goods ----

constexpr const char* kUnlinkDocuments =
    "UPDATE documents SET transaction_id = NULL WHERE transaction_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "transactions t WHERE t.company_id = documents.company_id AND t.id = documents.transaction_id)";

// A good sold by a booking that a storno in the books reversed keeps that sale beside it and
// is in stock again; a good in stock whose purchase booking is so reversed is no longer held.
constexpr const char* kGoodsFollow[] = {
    "INSERT OR IGNORE INTO margin_reversed_sales (company_id, sale_transaction_id, good_id, sale_date, sale_price, "
    "sale_relation_id) SELECT g.company_id, g.sale_transaction_id, g.id, g.sale_date, g.sale_price, "
    "g.sale_relation_id FROM margin_goods g WHERE g.status = 'sold' AND g.sale_transaction_id IS NOT NULL AND EXISTS "
    "(SELECT 1 FROM transactions s WHERE s.company_id = g.company_id AND s.reverses_id = g.sale_transaction_id AND "
    "s.is_posted = 1)",
    "UPDATE margin_goods SET status = 'in_stock', sale_date = NULL, sale_price = NULL, sale_relation_id = NULL, "
    "sale_transaction_id = NULL WHERE status = 'sold' AND sale_transaction_id IS NOT NULL AND EXISTS (SELECT 1 FROM "
    "transactions s WHERE s.company_id = margin_goods.company_id AND s.reverses_id = margin_goods.sale_transaction_id "
    "AND s.is_posted = 1)",
    "UPDATE margin_goods SET status = 'written_off' WHERE status = 'in_stock' AND purchase_transaction_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = margin_goods.company_id AND s.reverses_id = "
    "margin_goods.purchase_transaction_id AND s.is_posted = 1)",
};

// The first build whose roads let a margin good follow its bookings.
constexpr int kGoodsFollowFrom = 101;

}  // namespace

Result<MendedBooks> mend_earlier_books_in(SQLite::Database& db, int recorded) {
    MendedBooks out;
    StagedLinesMend(db, out).run();
    mend_drafts(db, out);
    out.documents_unlinked = db.exec(kUnlinkDocuments);
    if (recorded < kGoodsFollowFrom) {
        // The first statement keeps the sales; the goods it names are counted by the second.
        (void)db.exec(kGoodsFollow[0]);
        out.goods_followed = db.exec(kGoodsFollow[1]) + db.exec(kGoodsFollow[2]);
    }
    return out;
}

}  // namespace vorandel::storage
