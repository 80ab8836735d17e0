// The report engine: period grid, row grouping, one statement over the posted lines,
// exact cell sums, ordering by total and the Dutch year-on-year insights.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorandel/api/custom_reports/custom_reports.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::custom_reports {
namespace {

// Turns a report configuration into rows of exact decimal cells. evaluate_custom_report drives the
// run: it validates, fixes the date range, builds the columns, writes one SQL statement and adds
// each returned line into the cells of its row. The column vector is the shared map: SQL flags,
// row cells, totals and insight pairs are all addressed by position in it, so its order must not
// change after it is built. Condition columns are summed from lines, while derived columns are
// computed afterwards from two condition columns. Sorting by total comes next, and insights are
// generated last from the ordered rows.
constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mrt", "apr", "mei", "jun",
                                                     "jul", "aug", "sep", "okt", "nov", "dec"};

// Pads to at least four digits, so 987 becomes "0987". The SQL compares dates as strings, and that
// only follows calendar order when years have equal width.
std::string year_text(std::int64_t year) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
    return buf;
}
std::string two(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", v);
    return buf;
}

// Month must be 1 to 12, since it indexes the table directly. February follows the Gregorian rule:
// 2024 gives 29, 1900 gives 28 and 2000 gives 29.
unsigned last_day(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return days[month - 1];
}

// Conditions are written from integers only: no outside text reaches them.
std::string months_condition(std::int64_t year, unsigned first, unsigned last) {
    // Both ends are inclusive. Year 2024 with months 1 to 3 gives t.date >= '2024-01-01' AND
    // t.date <= '2024-03-31'. The alias t must be the transactions table in the statement that
    // embeds this.
    const std::string y = year_text(year);
    return "t.date >= '" + y + "-" + two(first) + "-01' AND t.date <= '" + y + "-" + two(last) + "-" +
           two(last_day(year, last)) + "'";
}
std::string year_condition(std::int64_t year) {
    const std::string y = year_text(year);
    return "t.date >= '" + y + "-01-01' AND t.date <= '" + y + "-12-31'";
}

int current_year() { return static_cast<int>(today_utc().year()); }

ReportColumn condition_column(std::string label, std::string condition) {
    ReportColumn c;
    c.kind = ReportColumn::Kind::Condition;
    c.label = std::move(label);
    c.condition = std::move(condition);
    return c;
}
// Here a and b are positions in the finished column list, not years or values. For both derived
// kinds a is the current period and b the previous one.
ReportColumn derived_column(ReportColumn::Kind kind, std::string label, std::size_t a, std::size_t b) {
    ReportColumn c;
    c.kind = kind;
    c.label = std::move(label);
    c.a = a;
    c.b = b;
    return c;
}

Decimal max_decimal() {
    static const Decimal max = *Decimal::parse("79228162514264337593543950335");
    return max;
}

// Arithmetic overflow is reported as a validation error rather than a storage error. The what=
// part names the step that failed, such as "cell", "total" or "percentage".
CoreError overflow(const char* what) { return CoreError::validation(std::string("error.report.amount_out_of_range|what=") + what); }

Result<Decimal> derived_value(const ReportColumn& col, const std::vector<Decimal>& cells) {
    // A position beyond the row's cells reads as a default Decimal instead of indexing out of
    // range.
    const Decimal& a = col.a < cells.size() ? cells[col.a] : Decimal{};
    const Decimal& b = col.b < cells.size() ? cells[col.b] : Decimal{};
    if (col.kind == ReportColumn::Kind::Difference) {
        auto d = a.sub(b);
        if (!d) return fail(overflow("difference"));
        return *d;
    }
    return percent_change(a, b);
}

// Computes the derived cells in place, so the condition cells must be final before this runs. It
// is applied to the totals as well, because percentages cannot be added: rows of 110 against 100
// (10%) and 300 against 200 (50%) total 410 against 300, which is about 36.67%.
Result<void> fill_derived(const std::vector<ReportColumn>& columns, std::vector<Decimal>& cells) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].kind == ReportColumn::Kind::Condition) continue;
        auto v = derived_value(columns[i], cells);
        if (!v) return std::unexpected(v.error());
        cells[i] = *v;
    }
    return {};
}

}  // namespace

// Gives the inclusive bounds used in the WHERE clause and, for period columns, the extent of the
// grid.
std::pair<std::string, std::string> report_date_range(const ReportConfig& config) {
    const auto& c = config.columns;
    if (c.kind == ColumnSpec::Kind::Comparison || c.kind == ColumnSpec::Kind::PeriodComparison) {
        // The two years may be given in either order. Comparing 2024 with 2021 reads 2021-01-01 to
        // 2024-12-31, including the years between; those lines match no column but can still
        // create a row. A date range in the filter is not used for these two kinds.
        const auto lo = std::min(c.current_year, c.previous_year);
        const auto hi = std::max(c.current_year, c.previous_year);
        return {year_text(lo) + "-01-01", year_text(hi) + "-12-31"};
    }
    if (config.filter.date_range) return {config.filter.date_range->from, config.filter.date_range->to};
    const auto y = year_text(current_year());
    return {y + "-01-01", y + "-12-31"};
}

// Builds condition columns first and places derived ones after the pair they refer to.
// insight_pairs walks the same layout, so a change in order here must be made there too.
std::vector<ReportColumn> build_report_columns(const ColumnSpec& spec, std::string_view from, std::string_view to) {
    std::vector<ReportColumn> out;
    using K = ColumnSpec::Kind;
    switch (spec.kind) {
        case K::Total:
            // The condition is true for any line, so the date range in the WHERE clause alone
            // decides what the total covers.
            out.push_back(condition_column("Totaal", "1=1"));
            break;
        case K::Period: {
            const auto f = parse_date(from);
            const auto t = parse_date(to);
            // A bound that does not parse falls back to January or December of the current year.
            // If the end falls before the start, the loops below produce no columns.
            const std::int64_t fy = f ? static_cast<int>(f->year()) : current_year();
            const unsigned fm = f ? static_cast<unsigned>(f->month()) : 1U;
            const std::int64_t ty = t ? static_cast<int>(t->year()) : current_year();
            const unsigned tm = t ? static_cast<unsigned>(t->month()) : 12U;
            // Periods are counted as one index across years; the grid stops one past the cap so
            // the caller can refuse an oversized grid without building a huge one.
            const std::size_t cap = kMaxColumns + 1;
            if (spec.granularity == Granularity::Year) {
                for (auto y = fy; y <= ty && out.size() < cap; ++y) out.push_back(condition_column(year_text(y), year_condition(y)));
            } else if (spec.granularity == Granularity::Quarter) {
                // Year and quarter become one running number. November 2023 gives 2023 * 4 + 10 /
                // 3 = 8095; dividing back gives year 2023 and remainder 3, so Q4 with months 10 to
                // 12.
                const std::int64_t first = fy * 4 + (fm - 1) / 3;
                const std::int64_t last = ty * 4 + (tm - 1) / 3;
                for (auto q = first; q <= last && out.size() < cap; ++q) {
                    const auto y = q / 4;
                    const unsigned n = static_cast<unsigned>(q % 4) + 1;
                    out.push_back(condition_column("Q" + std::to_string(n) + " " + year_text(y),
                                                   months_condition(y, 3 * n - 2, 3 * n)));
                }
            } else {
                // The same scheme with twelve steps: November 2023 is 2023 * 12 + 10 = 24286,
                // which divides back to 2023 with remainder 10, so month 11. Columns cover whole
                // months, yet a range starting on the 15th still counts from the 15th, because the
                // WHERE clause clips the lines.
                const std::int64_t first = fy * 12 + (fm - 1);
                const std::int64_t last = ty * 12 + (tm - 1);
                for (auto m = first; m <= last && out.size() < cap; ++m) {
                    const auto y = m / 12;
                    const unsigned n = static_cast<unsigned>(m % 12) + 1;
                    out.push_back(condition_column(std::string(kMonthNames[n - 1]) + "-" + year_text(y),
                                                   months_condition(y, n, n)));
                }
            }
            break;
        }
        case K::Comparison:
            out.push_back(condition_column(std::to_string(spec.current_year), year_condition(spec.current_year)));
            out.push_back(condition_column(std::to_string(spec.previous_year), year_condition(spec.previous_year)));
            if (spec.include_variance) {
                // Positions 0 and 1 are the two year columns pushed just above.
                out.push_back(derived_column(ReportColumn::Kind::Difference, "Δ", 0, 1));
                out.push_back(derived_column(ReportColumn::Kind::Percentage, "%", 0, 1));
            }
            break;
        case K::PeriodComparison: {
            struct Item {
                std::string name;
                unsigned first;
                unsigned last;
            };
            std::vector<Item> items;
            if (spec.granularity == Granularity::Year) {
                items.push_back({"Jaar", 1, 12});
            } else if (spec.granularity == Granularity::Quarter) {
                for (unsigned q = 1; q <= 4; ++q) items.push_back({"Q" + std::to_string(q), 3 * q - 2, 3 * q});
            } else {
                for (unsigned m = 1; m <= 12; ++m) items.push_back({kMonthNames[m - 1], m, m});
            }
            for (const auto& item : items) {
                // Remembers where this period's pair starts, so that its derived columns point at
                // their own pair. With variance each period takes four columns: "mrt" starts at 8,
                // has the previous year at 9, the difference at 10 and the percentage at 11.
                const std::size_t cur = out.size();
                out.push_back(condition_column(item.name + "-" + year_text(spec.current_year),
                                               months_condition(spec.current_year, item.first, item.last)));
                out.push_back(condition_column(item.name + "-" + year_text(spec.previous_year),
                                               months_condition(spec.previous_year, item.first, item.last)));
                if (spec.include_variance) {
                    out.push_back(derived_column(ReportColumn::Kind::Difference, "Δ-" + item.name, cur, cur + 1));
                    out.push_back(derived_column(ReportColumn::Kind::Percentage, "%-" + item.name, cur, cur + 1));
                }
            }
            break;
        }
    }
    return out;
}

// Computes (current - previous) * 100 / |previous|. The absolute value makes the sign follow the
// direction of change: from -100 to -50 gives +50, and from 200 to 150 gives -25.
Result<Decimal> percent_change(const Decimal& current, const Decimal& previous) {
    // Growth from zero has no percentage, so the maximum is returned instead of an error. Callers
    // that want to treat this case differently must test previous themselves, as generate_insights
    // does.
    if (previous.is_zero()) return max_decimal();
    auto delta = current.sub(previous);
    if (!delta) return fail(overflow("percentage"));
    auto scaled = delta->mul(Decimal::from_int(100));
    if (!scaled) return fail(overflow("percentage"));
    auto q = scaled->div(previous.abs());
    if (!q) return fail(overflow("percentage"));
    return q->normalized();
}

void sort_rows_by_total(std::vector<ReportRow>& rows, const std::vector<ReportColumn>& columns,
                        SortDirection direction) {
    // Pairs each sum with its row position, so the sort moves small keys rather than whole rows.
    std::vector<std::pair<Decimal, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Decimal sum;
        for (std::size_t i = 0; i < columns.size() && i < rows[r].cells.size(); ++i) {
            // Derived cells stay out of the key; adding a difference or a percentage to the
            // amounts would distort the order.
            if (columns[i].kind != ReportColumn::Kind::Condition) continue;
            // Cells are sums the engine already held; a key past the range saturates.
            auto s = sum.add(rows[r].cells[i]);
            // An addition can only leave the range when both operands have the same sign, so the
            // sign of the cell tells which end to saturate to.
            sum = s ? *s : (rows[r].cells[i].is_negative() ? max_decimal().negated() : max_decimal());
        }
        keys.emplace_back(sum, r);
    }
    // Descending order swaps the operands rather than reversing the result, so rows with equal
    // totals keep the order in which they arrived in both directions.
    std::stable_sort(keys.begin(), keys.end(), [direction](const auto& x, const auto& y) {
        return direction == SortDirection::Desc ? y.first < x.first : x.first < y.first;
    });
    std::vector<ReportRow> sorted;
    sorted.reserve(rows.size());
    // Each row position occurs once in the keys, so every row is moved from exactly once.
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    rows = std::move(sorted);
}

namespace {

// Positions of a current and previous column, valid for both the column list and a row's cells.
struct InsightPair {
    std::size_t current;
    std::size_t previous;
    std::string label;
};

// Recovers the year-on-year pairs from the column layout. Column kinds without a previous year
// yield no pairs, and therefore no insights.
std::vector<InsightPair> insight_pairs(const ColumnSpec& spec, const std::vector<ReportColumn>& columns) {
    std::vector<InsightPair> pairs;
    if (spec.kind == ColumnSpec::Kind::Comparison) {
        if (columns.size() >= 2) pairs.push_back({0, 1, "jaar"});
        return pairs;
    }
    if (spec.kind != ColumnSpec::Kind::PeriodComparison) return pairs;
    std::vector<std::string> labels;
    if (spec.granularity == Granularity::Month) {
        for (const char* m : kMonthNames) labels.emplace_back(m);
    } else if (spec.granularity == Granularity::Quarter) {
        labels = {"Q1", "Q2", "Q3", "Q4"};
    } else {
        labels = {"jaar"};
    }
    std::size_t start = 0;
    while (start + 1 < columns.size()) {
        const std::size_t n = pairs.size();
        // The label is chosen by how many pairs were found so far, so the label list must follow
        // the order in which build_report_columns creates its periods.
        pairs.push_back({start, start + 1, n < labels.size() ? labels[n] : "?"});
        // Steps over the pair and then over any derived columns. With variance the starts are 0,
        // 4, 8; without it they are 0, 2, 4.
        std::size_t next = start + 2;
        while (next < columns.size() && columns[next].kind != ReportColumn::Kind::Condition) ++next;
        start = next;
    }
    return pairs;
}

// Converts a configured floating-point limit to a decimal with six fractional digits, so that
// later comparisons are exact. NaN, infinity and unparsable text become a zero limit, which
// filters nothing out.
Decimal threshold(double v) {
    if (!std::isfinite(v)) return Decimal{};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    auto d = Decimal::parse(buf);
    return d ? *d : Decimal{};
}

std::string euro(const Decimal& v) { return format_decimal_with_comma(v.round_dp(2)); }

}  // namespace

// Tests each row against each period pair and keeps the changes that reach both limits. Rows must
// already have their condition cells filled; derived cells are not read, as difference and
// percentage are recomputed here.
Result<std::vector<Insight>> generate_insights(const ColumnSpec& spec, const std::vector<ReportColumn>& columns,
                                               const std::vector<ReportRow>& rows, const InsightConfig& insights) {
    const auto pairs = insight_pairs(spec, columns);
    std::vector<Insight> out;
    if (pairs.empty()) return out;
    const Decimal amount_min = threshold(insights.amount_threshold);
    const Decimal percent_min = threshold(insights.percent_threshold);
    for (const auto& row : rows) {
        for (const auto& p : pairs) {
            const Decimal current = p.current < row.cells.size() ? row.cells[p.current] : Decimal{};
            const Decimal previous = p.previous < row.cells.size() ? row.cells[p.previous] : Decimal{};
            auto delta = current.sub(previous);
            if (!delta) return fail(overflow("insight"));
            // The limit is inclusive and ignores direction: with a limit of 100, changes of 100
            // and -100 both stay.
            if (delta->abs() < amount_min) continue;
            std::optional<Decimal> pct;
            if (!previous.is_zero()) {
                auto pc = percent_change(current, previous);
                if (!pc) return std::unexpected(pc.error());
                if (pc->abs() < percent_min) continue;
                pct = *pc;
            }
            Insight in;
            in.row_code = row.code;
            in.row_label = row.label;
            in.period_label = p.label;
            in.current = current;
            in.previous = previous;
            in.delta = *delta;
            in.pct = pct;
            in.direction = delta->is_negative() ? "decrease" : "increase";
            if (pct) {
                const std::string word = delta->is_negative() ? "lager" : "hoger";
                // Amounts and percentage are printed without sign for the change, because the word
                // "hoger" or "lager" carries the direction. Only the sentence rounds the
                // percentage to whole numbers; the pct field keeps its precision.
                in.sentence_nl = row.label + " is in " + p.label + " €" + euro(delta->abs()) + " (" +
                                 pct->abs().round_dp(0).to_string() + "%) " + word + " dan vorig jaar (nu €" +
                                 euro(current) + ", was €" + euro(previous) + ").";
            } else {
                in.sentence_nl = row.label + " heeft in " + p.label + " een nieuwe post van €" + euro(current) +
                                 " (vorig jaar nog €0).";
            }
            out.push_back(std::move(in));
        }
    }
    // Largest change first, regardless of sign. Equal changes keep the row order of the report,
    // and the cut to top_n must follow this sort or it would drop the wrong entries.
    std::stable_sort(out.begin(), out.end(),
                     [](const Insight& a, const Insight& b) { return b.delta.abs() < a.delta.abs(); });
    if (out.size() > insights.top_n) out.resize(insights.top_n);
    return out;
}

namespace {

// SQL fragments for the row axis. The code and label expressions may use the aliases t and tl plus
// whatever the join introduces; join_param holds the value for the join's single placeholder, if
// it has one.
struct GroupingSql {
    std::string join;
    std::optional<std::string> join_param;
    std::string code;
    std::string label;
};

// The joins are LEFT JOINs so that a line without a matching description or tag still counts. Its
// label then falls back to the id, or to '(geen tag)' for a dimension.
GroupingSql row_grouping_sql(const RowSpec& rows) {
    switch (rows.kind) {
        case RowSpec::Kind::Account:
            return {"LEFT JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id",
                    std::nullopt, "tl.account_id", "COALESCE(la.description, tl.account_id)"};
        case RowSpec::Kind::AccountGroup: {
            // Keeps the prefix between one and five characters. SQLite's SUBSTR counts from 1, so
            // level 2 turns account 4100 into group 41.
            const unsigned n = std::clamp<unsigned>(rows.level, 1, 5);
            const std::string prefix = "SUBSTR(tl.account_id, 1, " + std::to_string(n) + ")";
            return {"", std::nullopt, prefix, prefix};
        }
        case RowSpec::Kind::Dimension:
            return {"LEFT JOIN transaction_line_analysis tla_r ON tla_r.company_id = tl.company_id AND "
                    "tla_r.transaction_id = tl.transaction_id AND tla_r.line_nr = tl.line_nr AND tla_r.dimension_id = ? "
                    "LEFT JOIN analysis_values av_r ON av_r.company_id = tl.company_id AND av_r.id = tla_r.value_id",
                    rows.dimension_id, "COALESCE(av_r.code, '(none)')", "COALESCE(av_r.name, '(geen tag)')"};
        case RowSpec::Kind::Journal:
            return {"LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id", std::nullopt,
                    "t.journal_id", "COALESCE(j.description, t.journal_id)"};
    }
    return {};
}

// Three values give "?,?,?". Callers skip empty lists before calling this.
std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
    return s;
}

// NULL, floating-point and blob values all come back as an empty string, so only text and integer
// storage carries through.
std::string column_text(const SQLite::Column& c) {
    return c.getType() == SQLITE_TEXT || c.getType() == SQLITE_INTEGER ? c.getString() : std::string();
}

// One line's contribution to a cell, in whole cents (half away from zero, per line).
Result<Decimal> line_measure(Measure measure, std::string_view side, const std::string& amount_text) {
    // Counting lines returns before the amount is parsed, so a malformed amount cannot fail a
    // count.
    if (measure == Measure::LineCount) return Decimal::from_int(1);
    auto amount = Decimal::parse(amount_text);
    if (!amount) return fail(CoreError::storage("query: amount '" + amount_text + "' is not a decimal"));
    // Any side other than exactly "Debit" is treated as credit.
    const bool debit = side == "Debit";
    Decimal v;
    switch (measure) {
        case Measure::DebitMinusCredit: v = debit ? *amount : amount->negated(); break;
        case Measure::CreditMinusDebit: v = debit ? amount->negated() : *amount; break;
        case Measure::DebitTotal: v = debit ? *amount : Decimal{}; break;
        case Measure::CreditTotal: v = debit ? Decimal{} : *amount; break;
        case Measure::LineCount: break;
    }
    // Rounding happens before summing, so two lines of 0.005 contribute 0.01 each and add up to
    // 0.02, not 0.01.
    return v.round_dp(2, RoundingMode::HalfAwayFromZero);
}

Decimal cents_zero() { return *Decimal::parse("0.00"); }

}  // namespace

// Returns the SQL with its parameters in placeholder order. The statement does not aggregate; it
// returns one record per line and leaves the summing to evaluate_custom_report, which does it in
// decimals.
ReportStatement report_lines_statement(const std::string& company, const ReportConfig& config,
                                       const std::vector<ReportColumn>& columns, std::string_view from,
                                       std::string_view to) {
    const auto grouping = row_grouping_sql(config.rows);
    // The reader fetches these four columns by position, with the condition flags following from
    // position 4. Adding or moving a column here means changing the reader as well.
    std::string sql = "SELECT " + grouping.code + " AS row_code, " + grouping.label +
                      " AS row_label, tl.debit_credit, COALESCE(tl.base_amount, tl.amount)";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].kind != ReportColumn::Kind::Condition) continue;
        // The alias carries the column's index in the full list, but the result position does not:
        // derived columns are skipped and take no place in the SELECT.
        sql += ", CASE WHEN " + columns[i].condition + " THEN 1 ELSE 0 END AS col_" + std::to_string(i);
    }
    const auto& f = config.filter;
    // An empty account list adds no condition, so it must not count as an account filter. In the
    // other branch CROSS JOIN makes SQLite keep transactions as the outer loop, and INDEXED BY
    // makes preparing fail when that index does not exist, so the table's key and this name belong
    // together.
    const bool by_account = f.account_range || (f.account_ids && !f.account_ids->empty());
    // Without an account to seek by, the lines are those of the transactions in the date
    // range: each transaction's lines are sought by its number (the lines' key), never by
    // a broader index read again for every transaction.
    sql += by_account ? " FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND "
                        "t.id = tl.transaction_id "
                      : " FROM transactions t CROSS JOIN transaction_lines tl INDEXED BY "
                        "sqlite_autoindex_transaction_lines_1 ON tl.company_id = t.company_id AND "
                        "tl.transaction_id = t.id ";
    sql += grouping.join;
    std::vector<std::string> params;
    // The join's placeholder precedes those of the WHERE clause in the text, so its value must be
    // pushed first. Each later push likewise follows the order in which its condition is added.
    if (grouping.join_param) params.push_back(*grouping.join_param);
    std::vector<std::string> where = {"tl.company_id = ?", "t.date >= ?", "t.date <= ?", "t.is_posted = 1"};
    params.push_back(company);
    params.emplace_back(from);
    params.emplace_back(to);
    if (f.account_range) {
        where.emplace_back("tl.account_id >= ? AND tl.account_id <= ?");
        params.push_back(f.account_range->first);
        params.push_back(f.account_range->second);
    }
    // An absent or empty list means no restriction, not that nothing matches.
    auto add_in = [&](const std::optional<std::vector<std::string>>& ids, const char* column) {
        if (!ids || ids->empty()) return;
        where.push_back(std::string(column) + " IN (" + placeholders(ids->size()) + ")");
        params.insert(params.end(), ids->begin(), ids->end());
    };
    add_in(f.account_ids, "tl.account_id");
    add_in(f.journal_ids, "t.journal_id");
    add_in(f.relation_ids, "tl.relation_id");
    // Different dimensions are combined with AND, values within one dimension with OR. EXISTS
    // tests for a tag without multiplying the line when several values match.
    for (const auto& d : f.dimension_filters) {
        if (d.value_ids.empty()) continue;
        where.push_back(
            "EXISTS (SELECT 1 FROM transaction_line_analysis tla WHERE tla.company_id = tl.company_id AND "
            "tla.transaction_id = tl.transaction_id AND tla.line_nr = tl.line_nr AND tla.dimension_id = ? AND "
            "tla.value_id IN (" +
            placeholders(d.value_ids.size()) + "))");
        params.push_back(d.dimension_id);
        params.insert(params.end(), d.value_ids.begin(), d.value_ids.end());
    }
    sql += " WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : "") + where[i];
    // When sorting by total, the SQL still orders ascending by label. The later stable sort keeps
    // that order among rows with equal totals.
    const bool desc = config.sort.direction == SortDirection::Desc && config.sort.by != SortBy::Total;
    const std::string dir = desc ? " DESC" : " ASC";
    if (config.sort.by == SortBy::Code) {
        sql += " ORDER BY row_code" + dir + ", row_label" + dir;
    } else {
        sql += " ORDER BY row_label" + dir + ", row_code" + dir;
    }
    return ReportStatement{std::move(sql), std::move(params)};
}

// Runs the whole report and stops at the first error. Every failed step returns an error instead
// of a partly filled result.
Result<ReportResult> evaluate_custom_report(storage::Pool& pool, const std::string& company,
                                            const ReportConfig& config) {
    if (auto key = validate_report_config(config)) return fail(CoreError::validation(*key));
    const auto [from, to] = report_date_range(config);
    const auto columns = build_report_columns(config.columns, from, to);
    // The builder stops at one column past the maximum, so this comparison is what detects an
    // oversized grid, before any query runs.
    if (columns.size() > kMaxColumns) {
        return fail(CoreError::validation("error.report.too_many_columns|max=" + std::to_string(kMaxColumns)));
    }
    const ReportStatement statement = report_lines_statement(company, config, columns, from, to);

    ReportResult result;
    for (const auto& c : columns) result.columns.push_back(c.label);
    result.totals.assign(columns.size(), Decimal{});
    auto filled = storage::with_connection<std::vector<ReportRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ReportRow>> {
            std::vector<ReportRow> rows;
            // Maps a code and label pair to a position in rows. Positions stay valid when the
            // vector grows, which pointers would not. One code with two different labels gives two
            // rows.
            std::map<std::pair<std::string, std::string>, std::size_t> index;
            try {
                SQLite::Statement q(db, statement.sql);
                for (std::size_t i = 0; i < statement.params.size(); ++i) {
                    // SQLite numbers its parameters from 1.
                    q.bind(static_cast<int>(i + 1), statement.params[i]);
                }
                while (q.executeStep()) {
                    std::string code = column_text(q.getColumn(0));
                    std::string label = column_text(q.getColumn(1));
                    auto key = std::make_pair(code, label);
                    auto it = index.find(key);
                    if (it == index.end()) {
                        // Checked only when a new row is needed, so further lines for existing
                        // rows still count once the maximum is reached.
                        if (rows.size() >= kMaxRows) {
                            return fail(CoreError::validation("error.report.too_many_rows|max=" +
                                                              std::to_string(kMaxRows)));
                        }
                        ReportRow row{std::move(code), std::move(label), {}};
                        row.cells.assign(columns.size(), Decimal{});
                        for (std::size_t i = 0; i < columns.size(); ++i) {
                            if (columns[i].kind == ReportColumn::Kind::Condition) row.cells[i] = cents_zero();
                        }
                        it = index.emplace(std::move(key), rows.size()).first;
                        // Rows are appended when their first line appears, so the statement's
                        // ORDER BY determines the row order.
                        rows.push_back(std::move(row));
                    }
                    auto value = line_measure(config.measure, column_text(q.getColumn(2)), column_text(q.getColumn(3)));
                    if (!value) return std::unexpected(value.error());
                    auto& cells = rows[it->second].cells;
                    int col = 4;
                    for (std::size_t i = 0; i < columns.size(); ++i) {
                        if (columns[i].kind != ReportColumn::Kind::Condition) continue;
                        // The position advances for each condition column, whether or not the line
                        // matches. Derived columns are passed over first, since they have no flag
                        // in the result.
                        if (q.getColumn(col++).getInt() != 1) continue;
                        auto sum = cells[i].add(*value);
                        if (!sum) return fail(overflow("cell"));
                        cells[i] = *sum;
                    }
                }
            } catch (const SQLite::Exception& e) {
                spdlog::error("custom report query failed: {}", e.what());
                return fail(CoreError::storage(std::string("query: ") + e.what()));
            }
            return rows;
        });
    if (!filled) return std::unexpected(filled.error());
    result.rows = std::move(*filled);
    // Sums the condition cells into the totals and then fills in this row's derived cells. The
    // totals get their own derived values only after the last row is added.
    for (auto& row : result.rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i].kind != ReportColumn::Kind::Condition) continue;
            auto sum = result.totals[i].add(row.cells[i]);
            if (!sum) return fail(overflow("total"));
            result.totals[i] = *sum;
        }
        if (auto d = fill_derived(columns, row.cells); !d) return std::unexpected(d.error());
    }
    if (auto d = fill_derived(columns, result.totals); !d) return std::unexpected(d.error());
    // Only this order needs work here; code and label order already came from the SQL. It runs
    // before the insights so that equal changes follow the final row order.
    if (config.sort.by == SortBy::Total && result.rows.size() > 1) {
        sort_rows_by_total(result.rows, columns, config.sort.direction);
    }
    if (config.insights.enabled) {
        auto insights = generate_insights(config.columns, columns, result.rows, config.insights);
        if (!insights) return std::unexpected(insights.error());
        result.insights = std::move(*insights);
    }
    return result;
}

// Amounts are written as strings so that a client reading JSON numbers as floating point does not
// lose digits. The ordered JSON type keeps the keys in the order in which they are set.
std::string report_result_json(const ReportResult& result) {
    using OrderedJson = nlohmann::ordered_json;
    OrderedJson o = OrderedJson::object();
    o["columns"] = result.columns;
    OrderedJson rows = OrderedJson::array();
    for (const auto& r : result.rows) {
        OrderedJson row = OrderedJson::object();
        row["code"] = r.code;
        row["label"] = r.label;
        OrderedJson cells = OrderedJson::array();
        for (const auto& c : r.cells) cells.push_back(c.to_string());
        row["cells"] = std::move(cells);
        rows.push_back(std::move(row));
    }
    o["rows"] = std::move(rows);
    OrderedJson totals = OrderedJson::array();
    for (const auto& t : result.totals) totals.push_back(t.to_string());
    o["totals"] = std::move(totals);
    OrderedJson insights = OrderedJson::array();
    for (const auto& in : result.insights) {
        OrderedJson i = OrderedJson::object();
        i["row_code"] = in.row_code;
        i["row_label"] = in.row_label;
        i["period_label"] = in.period_label;
        i["current"] = in.current.to_string();
        i["previous"] = in.previous.to_string();
        i["delta"] = in.delta.to_string();
        // A null tells the client that there was no previous amount to compare with, which differs
        // from a change of 0%.
        i["pct"] = in.pct ? OrderedJson(in.pct->to_string()) : OrderedJson(nullptr);
        i["sentence_nl"] = in.sentence_nl;
        i["direction"] = in.direction;
        insights.push_back(std::move(i));
    }
    o["insights"] = std::move(insights);
    return o.dump();
}

}  // namespace vorandel::api::custom_reports
