// The mend, once, of what books of earlier builds left naming bookings (earlier_books.hpp).

#include "earlier_books.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rests_on/rests_on.hpp"
#include "vorandel/ledger/decimal.hpp"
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
constexpr const char* kReversedBookings =
    "SELECT company_id, reverses_id FROM transactions WHERE reverses_id IS NOT NULL";
constexpr const char* kMarks =
    "SELECT company_id, key, value FROM settings WHERE substr(key, 1, 21) = 'bank_line_given_back_' "
    "ORDER BY company_id, key";
constexpr const char* kLine =
    "SELECT COALESCE(bank_account_iban, ''), amount, debit_credit, substr(statement_date, 1, 10), status, "
    "booked_account_id FROM bank_staging_lines WHERE company_id = ?1 AND id = ?2";
// Whether the booking is a storno, and whether a storno reverses it; no row when it is gone.
constexpr const char* kBookingState =
    "SELECT t.reverses_id IS NOT NULL, EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = t.company_id AND "
    "s.reverses_id = t.id) FROM transactions t WHERE t.company_id = ?1 AND t.id = ?2";
constexpr const char* kBookingLines =
    "SELECT account_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines WHERE company_id = ?1 "
    "AND transaction_id = ?2 AND line_nr > 0";
// What every booking moves one account by: its lines on it, by booking (read from an index
// that holds them whole, in the order booked). Where a booking that holds a line's money is
// looked for.
constexpr const char* kAccountMoves =
    "SELECT transaction_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines "
    "WHERE company_id = ?1 AND account_id = ?2 ORDER BY transaction_id";
constexpr const char* kBookingDay = "SELECT date, reverses_id IS NOT NULL, EXISTS (SELECT 1 FROM transactions s WHERE "
                                    "s.company_id = t.company_id AND s.reverses_id = t.id) FROM transactions t "
                                    "WHERE t.company_id = ?1 AND t.id = ?2";
constexpr const char* kNoteAccount = "UPDATE bank_staging_lines SET booked_account_id = ?2 WHERE id = ?1";
// The lines of a statement account still booked without their account, all of them on its
// main account.
constexpr const char* kNoteMainAccount =
    "UPDATE bank_staging_lines SET booked_account_id = ?3 WHERE company_id = ?1 AND "
    "COALESCE(bank_account_iban, '') = ?2 AND status = 'booked' AND booked_account_id IS NULL";
constexpr const char* kBookBy =
    "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?2, booked_at = datetime('now'), "
    "booked_account_id = ?3 WHERE id = ?1";
constexpr const char* kGiveBack =
    "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL, "
    "booked_account_id = NULL WHERE id = ?1";
constexpr const char* kWriteMark =
    "INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value";
constexpr const char* kDropMark = "DELETE FROM settings WHERE company_id = ?1 AND key = ?2";

// What a booking moves each of its accounts by (debit − credit, in the base currency).
using Moves = std::vector<std::pair<std::string, Decimal>>;

// Adds a line of a booking to its moves; false when its amount does not read.
bool add_move(Moves& moves, const std::string& account, std::string_view side, std::string_view amount) {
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
    std::vector<std::string> moves_line;

    [[nodiscard]] bool stands() const { return exists && !reversed; }
};

// The mark of a booking that gave the line back, and the account it names as stored.
struct Mark {
    Booking booking;
    std::string account;
};

struct Line {
    std::int64_t id = 0;
    std::string iban;
    std::string amount;
    std::string date;
    std::string status;
    std::optional<std::string> account;  // booked_account_id as stored
    std::optional<Booking> booking;      // the booking it is booked by, while booked
    std::vector<Mark> marks;
    std::optional<Decimal> movement;
    bool readable = true;
};

std::vector<std::string> accounts_moved_by(const Moves& moves, const Decimal& movement) {
    std::vector<std::string> out;
    for (const auto& [account, net] : moves) {
        if (net == movement) out.push_back(account);
    }
    std::ranges::sort(out);
    return out;
}

// The votes of one statement account (IBAN) for the ledger account it is kept on: per
// account, how many of its lines' bookings move it by those lines' amounts, and the first
// line that did.
struct Tally {
    std::int64_t count = 0;
    std::int64_t first_line = 0;
};

struct BankAccounts {
    std::set<std::string> kept_on;  // the accounts its lines are booked on
    std::optional<std::string> main;
};

BankAccounts bank_accounts_of(const std::map<std::string, Tally>& tally) {
    BankAccounts out;
    std::int64_t most = 0;
    for (const auto& [account, t] : tally) most = std::max(most, t.count);
    const std::int64_t needed = std::min<std::int64_t>(most, 2);
    const Tally* best = nullptr;
    for (const auto& [account, t] : tally) {
        if (t.count < needed || t.count == 0) continue;
        out.kept_on.insert(account);
        if (best == nullptr || t.count > best->count || (t.count == best->count && t.first_line < best->first_line)) {
            best = &t;
            out.main = account;
        }
    }
    return out;
}

// Of the accounts a booking moves by the line's amount, the one the line's bank account is
// kept on (its main account first); none when it moves none of them.
std::optional<std::string> bank_account_moved(const Booking& booking, const BankAccounts& bank) {
    std::optional<std::string> out;
    for (const auto& account : booking.moves_line) {
        if (!bank.kept_on.contains(account)) continue;
        if (account == bank.main) return account;
        if (!out) out = account;
    }
    return out;
}

std::string mark_key(std::int64_t booking) { return std::string(kMarkPrefix) + std::to_string(booking); }

std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        out = out * 10 + (c - '0');
    }
    return out;
}

// What becomes of one line.
struct Verdict {
    enum class Kind : unsigned char { Stays, Lost, BookedAgain } kind = Kind::Stays;
    std::optional<std::string> account;   // the bank account it is (or would be) booked on
    std::optional<std::int64_t> booking;  // BookedAgain: the marking booking that books it
};

Verdict judge(const Line& line, const BankAccounts& bank) {
    Verdict v;
    if (line.status == "booked") {
        // A line marked booked without its booking is booked by none.
        const Booking b = line.booking.value_or(Booking{});
        const auto moved = bank_account_moved(b, bank);
        if (b.stands() && moved) {
            v.account = moved;
            return v;
        }
        v.kind = Verdict::Kind::Lost;
        v.account = moved ? moved : bank.main;
        return v;
    }
    // Unbooked, given back by the bookings that keep its mark: one of them that stands and
    // books it on its bank account books it again.
    v.kind = Verdict::Kind::Lost;
    for (const auto& mark : line.marks) {
        const auto moved = bank_account_moved(mark.booking, bank);
        if (mark.booking.stands() && moved) {
            v.kind = Verdict::Kind::BookedAgain;
            v.account = moved;
            v.booking = mark.booking.id;
            return v;
        }
        if (!v.account) v.account = moved ? moved : bank.main;
    }
    return v;
}

class StagedLinesMend {
public:
    StagedLinesMend(SQLite::Database& db, MendedBooks& out) : db_(db), out_(out) {}

    void run() {
        read_reversed();
        read_booked_lines();
        read_marks();
        for (auto& [company, lines] : companies_) mend_company(company, lines);
    }

private:
    struct Lines {
        std::vector<Line> all;
        std::unordered_map<std::int64_t, std::size_t> at;
    };

    void read_reversed() {
        SQLite::Statement q(db_, kReversedBookings);
        while (q.executeStep()) reversed_[q.getColumn(0).getString()].insert(q.getColumn(1).getInt64());
    }

    bool is_reversed(const std::string& company, std::int64_t id) const {
        const auto it = reversed_.find(company);
        return it != reversed_.end() && it->second.contains(id);
    }

    void read_booked_lines() {
        SQLite::Statement q(db_, kBookedLines);
        Line* line = nullptr;
        Moves moves;
        const auto finish = [&] {
            if (line == nullptr) return;
            if (!line->movement) line->readable = false;
            if (line->booking) {
                if (!line->booking->readable) line->readable = false;
                if (line->readable) line->booking->moves_line = accounts_moved_by(moves, *line->movement);
            }
            moves.clear();
        };
        while (q.executeStep()) {
            const std::int64_t id = q.getColumn(1).getInt64();
            if (line == nullptr || id != line->id) {
                finish();
                const std::string company = q.getColumn(0).getString();
                Lines& lines = companies_[company];
                lines.at.emplace(id, lines.all.size());
                line = &lines.all.emplace_back();
                line->id = id;
                line->iban = q.getColumn(2).getString();
                line->amount = q.getColumn(3).getString();
                line->date = q.getColumn(5).getString();
                line->status = "booked";
                line->movement = rests_on::staged_line_movement(line->amount, q.getColumn(4).getString() == "Credit");
                if (!q.getColumn(7).isNull()) line->account = q.getColumn(7).getString();
                if (!q.getColumn(6).isNull()) {
                    Booking b;
                    b.id = q.getColumn(6).getInt64();
                    b.exists = !q.getColumn(8).isNull();
                    b.reversed = b.exists && is_reversed(company, b.id);
                    line->booking = b;
                }
            }
            if (q.getColumn(8).isNull()) continue;
            if (!add_move(moves, q.getColumn(8).getString(), q.getColumn(9).getString(),
                          q.getColumn(10).getString())) {
                line->booking->readable = false;
            }
        }
        finish();
    }

    void read_marks() {
        SQLite::Statement q(db_, kMarks);
        while (q.executeStep()) {
            const std::string company = q.getColumn(0).getString();
            const std::string key = q.getColumn(1).getString();
            const std::string value = q.getColumn(2).getString();
            const auto booking = whole_number(std::string_view(key).substr(kMarkPrefix.size()));
            const auto bar = value.find('|');
            const auto line_id =
                bar == std::string::npos ? std::nullopt : whole_number(std::string_view(value).substr(0, bar));
            if (!booking || !line_id) {
                // Not a mark this build wrote: left as it is.
                spdlog::warn("Migration: the setting {} of company {} is no mark of a bank line; left as it is", key,
                             company);
                continue;
            }
            Lines& lines = companies_[company];
            auto found = lines.at.find(*line_id);
            if (found == lines.at.end()) {
                auto read = read_line(company, *line_id);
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
        CachedStatement q(db_, kLine);
        q->bind(1, company);
        q->bind(2, static_cast<int64_t>(id));
        if (!q->executeStep()) return std::nullopt;
        Line line;
        line.id = id;
        line.iban = q->getColumn(0).getString();
        line.amount = q->getColumn(1).getString();
        line.date = q->getColumn(3).getString();
        line.status = q->getColumn(4).getString();
        if (!q->getColumn(5).isNull()) line.account = q->getColumn(5).getString();
        line.movement = rests_on::staged_line_movement(line.amount, q->getColumn(2).getString() == "Credit");
        if (!line.movement) line.readable = false;
        return line;
    }

    // The booking `id` a mark names, read on its own (the marks name few bookings).
    Booking read_booking(const std::string& company, std::int64_t id, const Line& line) {
        Booking b;
        b.id = id;
        {
            CachedStatement q(db_, kBookingState);
            q->bind(1, company);
            q->bind(2, static_cast<int64_t>(id));
            if (!q->executeStep()) return b;
            b.exists = true;
            b.reversed = q->getColumn(1).getInt() != 0;
        }
        Moves moves;
        CachedStatement q(db_, kBookingLines);
        q->bind(1, company);
        q->bind(2, static_cast<int64_t>(id));
        while (q->executeStep()) {
            if (!add_move(moves, q->getColumn(0).getString(), q->getColumn(1).getString(),
                          q->getColumn(2).getString())) {
                b.readable = false;
            }
        }
        if (b.readable && line.movement) b.moves_line = accounts_moved_by(moves, *line.movement);
        return b;
    }

    // The ledger accounts each statement account of the company is kept on, from the votes
    // of its lines' bookings.
    static std::map<std::string, BankAccounts> bank_accounts(const Lines& lines) {
        std::map<std::string, std::map<std::string, Tally>> votes;
        const auto vote = [&](const Line& line, const Booking& booking) {
            if (!booking.exists || !booking.readable) return;
            for (const auto& account : booking.moves_line) {
                Tally& t = votes[line.iban][account];
                if (t.count++ == 0 || line.id < t.first_line) t.first_line = line.id;
            }
        };
        for (const auto& line : lines.all) {
            if (!line.readable) continue;
            if (line.booking && line.status == "booked") vote(line, *line.booking);
            for (const auto& mark : line.marks) vote(line, mark.booking);
        }
        std::map<std::string, BankAccounts> out;
        for (const auto& [iban, tally] : votes) out.emplace(iban, bank_accounts_of(tally));
        return out;
    }

    void mend_company(const std::string& company, Lines& lines) {
        const auto banks = bank_accounts(lines);
        static const BankAccounts kNone;
        const auto bank_of = [&](const Line& line) -> const BankAccounts& {
            const auto it = banks.find(line.iban);
            return it == banks.end() ? kNone : it->second;
        };

        // Bookings that name a staged line, or gave one back, hold no other line's money.
        std::unordered_set<std::int64_t> taken;
        for (const auto& line : lines.all) {
            if (line.booking) taken.insert(line.booking->id);
            for (const auto& mark : line.marks) taken.insert(mark.booking.id);
        }

        // The statement accounts whose lines left as they are keep a booked line without
        // its account: their other lines have theirs noted one by one.
        std::set<std::string> left_unnoted;
        std::map<std::string, std::int64_t> on_main;  // per statement account, lines noted on its main account
        std::vector<std::pair<Line*, std::string>> lost;  // with the account that holds its money
        for (auto& line : lines.all) {
            if (!line.readable) {
                ++out_.lines_unreadable;
                if (line.status == "booked" && !line.account) left_unnoted.insert(line.iban);
                spdlog::warn("Migration: staged bank line {} of company {} or its booking holds an amount that does "
                             "not read; left as it is",
                             line.id, company);
                continue;
            }
            const BankAccounts& bank = bank_of(line);
            const bool judged = line.status == "booked" || (line.status == "unbooked" && !line.marks.empty());
            const Verdict v = judged ? judge(line, bank) : Verdict{};
            // The marks on the line's bank account (the account their bookings move), but the
            // one of a booking that books the line again.
            for (const auto& mark : line.marks) {
                if (v.kind == Verdict::Kind::BookedAgain && mark.booking.id == v.booking) continue;
                const auto moved = bank_account_moved(mark.booking, bank);
                const auto account = moved ? moved : bank.main;
                if (account && *account != mark.account) write_mark(company, mark.booking.id, line.id, *account);
            }
            if (!judged) continue;
            switch (v.kind) {
                case Verdict::Kind::Stays:
                    if (line.account == v.account) break;
                    if (!line.account && v.account == bank.main) {
                        ++on_main[line.iban];
                    } else {
                        note_account(line.id, *v.account);
                    }
                    break;
                case Verdict::Kind::BookedAgain:
                    book_by(line.id, *v.booking, *v.account);
                    drop_mark(company, *v.booking);
                    ++out_.lines_held_elsewhere;
                    break;
                case Verdict::Kind::Lost:
                    // The booking that gave the line back keeps its mark, on the line's bank
                    // account: should it book the amount there again (its storno deleted, its
                    // change undone), it books the line, or is refused while another does.
                    if (line.status == "booked" && line.booking && line.booking->exists && v.account) {
                        write_mark(company, line.booking->id, line.id, *v.account);
                    }
                    if (v.account) {
                        lost.emplace_back(&line, *v.account);
                    } else if (line.status == "booked") {
                        give_back(line.id);
                    }
                    break;
            }
        }

        // A lost line whose money a standing booking already holds is booked by it; the
        // others are back in the inbox. Lines in the order staged, each taking the first
        // such booking that no other line has.
        std::ranges::sort(lost, {}, [](const auto& l) { return l.first->id; });
        std::map<std::string, std::vector<std::pair<Line*, std::string>>> by_account;
        for (auto& entry : lost) by_account[entry.second].push_back(entry);
        for (auto& [account, lines_of_account] : by_account) {
            const auto holders = holding_bookings(company, account, lines_of_account, taken);
            for (auto& [line, _] : lines_of_account) {
                if (const auto it = holders.find(line->id); it != holders.end()) {
                    book_by(line->id, it->second, account);
                    ++out_.lines_held_elsewhere;
                } else if (line->status == "booked") {
                    give_back(line->id);
                }
            }
        }

        // The lines that stay booked on their statement account's main account, noted at once.
        for (const auto& [iban, count] : on_main) {
            if (left_unnoted.contains(iban)) {
                for (const auto& line : lines.all) {
                    if (line.readable && line.iban == iban && line.status == "booked" && !line.account &&
                        judge(line, bank_of(line)).kind == Verdict::Kind::Stays) {
                        note_account(line.id, *banks.at(iban).main);
                    }
                }
                continue;
            }
            CachedStatement q(db_, kNoteMainAccount);
            q->bind(1, company);
            q->bind(2, iban);
            q->bind(3, *banks.at(iban).main);
            out_.lines_noted += q->exec();
        }
    }

    // Per lost line of `account` (in the order staged), the booking that holds its money:
    // the first standing booking of the line's day, no storno and not taken, that moves the
    // account by the line's amount. Each booking holds one line.
    std::map<std::int64_t, std::int64_t> holding_bookings(const std::string& company, const std::string& account,
                                                          const std::vector<std::pair<Line*, std::string>>& lines,
                                                          std::unordered_set<std::int64_t>& taken) {
        // The lines waiting for a booking of their movement, by that movement.
        std::unordered_map<std::string, std::vector<const Line*>> waiting;
        for (const auto& [line, _] : lines) waiting[line->movement->normalized().to_string()].push_back(line);
        // The bookings that move the account by one of those movements, in the order booked.
        std::vector<std::pair<std::int64_t, std::string>> moving;
        {
            CachedStatement q(db_, kAccountMoves);
            q->bind(1, company);
            q->bind(2, account);
            std::optional<std::int64_t> booking;
            std::optional<Decimal> net;
            const auto finish = [&] {
                if (!booking || !net || taken.contains(*booking)) return;
                std::string key = net->normalized().to_string();
                if (waiting.contains(key)) moving.emplace_back(*booking, std::move(key));
            };
            while (q->executeStep()) {
                const std::int64_t id = q->getColumn(0).getInt64();
                if (id != booking) {
                    finish();
                    booking = id;
                    net = Decimal{};
                }
                // A booking whose amount does not read holds nothing it could be matched by.
                if (net && !rests_on::add_booked_movement(*net, q->getColumn(1).getString(),
                                                          q->getColumn(2).getString())) {
                    net.reset();
                }
            }
            finish();
        }
        std::map<std::int64_t, std::int64_t> out;
        for (const auto& [booking, key] : moving) {
            CachedStatement q(db_, kBookingDay);
            q->bind(1, company);
            q->bind(2, static_cast<int64_t>(booking));
            if (!q->executeStep() || q->getColumn(1).getInt() != 0 || q->getColumn(2).getInt() != 0) continue;
            const std::string day = q->getColumn(0).getString();
            auto& candidates = waiting[key];
            const auto line = std::ranges::find_if(candidates, [&](const Line* l) { return l->date == day; });
            if (line == candidates.end()) continue;
            out.emplace((*line)->id, booking);
            taken.insert(booking);
            candidates.erase(line);
        }
        return out;
    }

    void note_account(std::int64_t line, const std::string& account) {
        CachedStatement q(db_, kNoteAccount);
        q->bind(1, static_cast<int64_t>(line));
        q->bind(2, account);
        q->exec();
        ++out_.lines_noted;
    }
    void book_by(std::int64_t line, std::int64_t booking, const std::string& account) {
        CachedStatement q(db_, kBookBy);
        q->bind(1, static_cast<int64_t>(line));
        q->bind(2, static_cast<int64_t>(booking));
        q->bind(3, account);
        q->exec();
    }
    void give_back(std::int64_t line) {
        CachedStatement q(db_, kGiveBack);
        q->bind(1, static_cast<int64_t>(line));
        q->exec();
        ++out_.lines_given_back;
    }
    void write_mark(const std::string& company, std::int64_t booking, std::int64_t line, const std::string& account) {
        CachedStatement q(db_, kWriteMark);
        q->bind(1, company);
        q->bind(2, mark_key(booking));
        q->bind(3, std::to_string(line) + "|" + account);
        q->exec();
        ++out_.marks_written;
    }
    void drop_mark(const std::string& company, std::int64_t booking) {
        CachedStatement q(db_, kDropMark);
        q->bind(1, company);
        q->bind(2, mark_key(booking));
        q->exec();
    }

    SQLite::Database& db_;
    MendedBooks& out_;
    std::map<std::string, std::unordered_set<std::int64_t>> reversed_;
    std::map<std::string, Lines> companies_;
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

// A good sold by a booking that a storno reversed keeps that sale beside it and is in stock
// again; a good in stock whose purchase booking is reversed is no longer held.
constexpr const char* kGoodsFollow[] = {
    "INSERT OR IGNORE INTO margin_reversed_sales (company_id, sale_transaction_id, good_id, sale_date, sale_price, "
    "sale_relation_id) SELECT g.company_id, g.sale_transaction_id, g.id, g.sale_date, g.sale_price, "
    "g.sale_relation_id FROM margin_goods g WHERE g.status = 'sold' AND g.sale_transaction_id IS NOT NULL AND EXISTS "
    "(SELECT 1 FROM transactions s WHERE s.company_id = g.company_id AND s.reverses_id = g.sale_transaction_id)",
    "UPDATE margin_goods SET status = 'in_stock', sale_date = NULL, sale_price = NULL, sale_relation_id = NULL, "
    "sale_transaction_id = NULL WHERE status = 'sold' AND sale_transaction_id IS NOT NULL AND EXISTS (SELECT 1 FROM "
    "transactions s WHERE s.company_id = margin_goods.company_id AND s.reverses_id = margin_goods.sale_transaction_id)",
    "UPDATE margin_goods SET status = 'written_off' WHERE status = 'in_stock' AND purchase_transaction_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = margin_goods.company_id AND s.reverses_id = "
    "margin_goods.purchase_transaction_id)",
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
