/*
 * Links the supplier text of a document to an account and a relation by two separate routes. One
 * keeps rules per company in the ocr_supplier_rules table: learn_supplier_rule stores a pattern
 * made by normalise_supplier_text, and suggest_from_supplier_rules compares it with text that the
 * caller has already put through the same function. The other route touches no database: it
 * reduces names to similarity_key form, scores them against a given list of relations with
 * jaro_winkler, and lets choose_relation_match pick between the name result and the raw text
 * result.
 */
#include "vorandel/api/ocr/suppliers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>

#include "ocr/text_classes.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::ocr {
namespace {

// Lowest score that counts as a match, inclusive, for both match_relation_by_name and
// match_relation_by_text.
constexpr double kMatchThreshold = 0.75;
constexpr std::size_t kTextLines = 20;

std::u32string code_points(std::string_view s) {
    std::u32string out;
    // next_code_point moves i forward, which is why this loop and the similar ones below have no
    // increment of their own.
    for (std::size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
    return out;
}

// Splits on Unicode white space and yields no empty words. The views point into s, so its storage
// must outlive the result.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        // The position before decoding marks where this code point begins, so a word ends before
        // the white space and not after it.
        const std::size_t at = i;
        const char32_t cp = text::next_code_point(s, i);
        if (text::is_white_space(cp)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

bool has_alphabetic(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (text::is_alphabetic(text::next_code_point(s, i))) return true;
    }
    return false;
}

// Takes the better of the whole name and its single words, so a guess of "acme" scores 1.0 against
// "Acme Holding" through the word alone. The key must already be in similarity_key form.
double relation_name_score(const std::string& key, std::string_view name) {
    const std::string whole = similarity_key(name);
    if (whole.empty()) return 0;
    double score = jaro_winkler(key, whole);
    for (auto word : split_white(name)) {
        const std::string wk = similarity_key(word);
        // Keys of one or two bytes, such as "bv" from "B.V.", carry too little to identify a
        // relation. The size counts UTF-8 bytes, not characters.
        if (wk.size() <= 2) continue;
        score = std::max(score, jaro_winkler(key, wk));
    }
    return score;
}

// SQLite types values per row, not per column, so the stored type is checked first. NULL, text or
// real gives nullopt instead of a converted number.
std::optional<std::int64_t> integer_column(const SQLite::Column& c) {
    if (!c.isInteger()) return std::nullopt;
    return c.getInt64();
}

std::optional<std::string> text_column(const SQLite::Column& c) {
    if (!c.isText()) return std::nullopt;
    return c.getString();
}

}  // namespace

// Builds the form in which patterns are stored and compared: ASCII letters in lower case,
// punctuation turned into spaces, runs of spaces collapsed. "ACME  B.V." becomes "acme b v".
// Changing this mapping would leave patterns already stored out of step with new input.
std::string normalise_supplier_text(std::string_view input) {
    std::string mapped;
    for (std::size_t i = 0; i < input.size();) {
        const std::size_t at = i;
        const char32_t cp = text::next_code_point(input, i);
        if (cp < 0x80) {
            const char c = static_cast<char>(cp);
            if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped += c;
            else mapped += ' ';
        } else if (text::is_alphanumeric(cp)) {
            // U+FFFD is the Unicode replacement character. It becomes a separator, because the
            // branch below would copy its source bytes into the pattern.
            if (cp == 0xFFFD) mapped += ' ';
            else mapped.append(input.substr(at, i - at));
        } else {
            mapped += ' ';
        }
    }
    std::string out;
    // Splitting and joining again drops spaces at both ends and leaves one between words, so
    // spacing can't make two patterns differ.
    for (auto word : split_white(mapped)) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

// Unlike normalise_supplier_text this drops separators altogether, so "Acme B.V." and "ACME BV"
// both give "acmebv". Input without letters or digits gives an empty key, which callers must
// handle.
std::string similarity_key(std::string_view input) {
    const std::string lowered = unicode_lower(input);
    std::string out;
    for (std::size_t i = 0; i < lowered.size();) {
        const std::size_t at = i;
        const char32_t cp = text::next_code_point(lowered, i);
        if (text::is_alphanumeric(cp)) out.append(lowered.substr(at, i - at));
    }
    return out;
}

// Returns 0 to 1, where 1 means equal, and compares code points so that a multi-byte letter counts
// once. For "martha" and "marhta" the window is 6 / 2 - 1 = 2, all 6 letters match and 2 are out
// of order, so t is 1 and jaro is (1 + 1 + 5/6) / 3 = 0.944. The shared prefix "mar" lifts it to
// 0.961.
double jaro_winkler(std::string_view a_text, std::string_view b_text) {
    const std::u32string a = code_points(a_text);
    const std::u32string b = code_points(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Signed arithmetic: the window never wraps below zero.
    const std::int64_t la = static_cast<std::int64_t>(a.size());
    const std::int64_t lb = static_cast<std::int64_t>(b.size());
    const std::int64_t window = std::max<std::int64_t>(std::max(la, lb) / 2 - 1, 0);
    std::vector<bool> a_matched(a.size(), false);
    std::vector<bool> b_matched(b.size(), false);
    std::int64_t m = 0;
    for (std::int64_t i = 0; i < la; ++i) {
        const std::int64_t lo = std::max<std::int64_t>(0, i - window);
        const std::int64_t hi = std::min<std::int64_t>(lb - 1, i + window);
        for (std::int64_t j = lo; j <= hi; ++j) {
            // A letter of b can be claimed once. Without the b_matched test, "aaa" against "a"
            // would count three matches.
            if (!b_matched[static_cast<std::size_t>(j)] && a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(j)]) {
                a_matched[static_cast<std::size_t>(i)] = true;
                b_matched[static_cast<std::size_t>(j)] = true;
                ++m;
                break;
            }
        }
    }
    // Leaves before the division by md below.
    if (m == 0) return 0.0;
    std::int64_t differing = 0;
    std::size_t j = 0;
    // Walks the matched letters of both strings in order. Both have exactly m flags set, so j
    // finds a partner for each matched i and stays inside b.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++differing;
        ++j;
    }
    // Integer division comes first on purpose of the type: 3 differing letters give t = 1, not
    // 1.5.
    const double t = static_cast<double>(differing / 2);
    const double md = static_cast<double>(m);
    const double jaro = (md / static_cast<double>(la) + md / static_cast<double>(lb) + (md - t) / md) / 3.0;
    // The prefix bonus applies only above 0.7, so a shared beginning can't lift otherwise weak
    // pairs.
    if (jaro <= 0.7) return jaro;
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

// Walks the company's rules that aren't dismissed, most used first and then most recent, and
// returns the first that equals, contains or is contained in the text. That order decides between
// several matching rules, whatever their kind. No match is a successful result holding nullopt.
Result<std::optional<RuleSuggestion>> suggest_from_supplier_rules(storage::Pool& pool, const std::string& company,
                                                                  const std::string& normalised) {
    return storage::with_read<std::optional<RuleSuggestion>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<RuleSuggestion>> {
            SQLite::Statement q(db,
                                "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used FROM "
                                "ocr_supplier_rules WHERE company_id = ?1 AND dismissed_at IS NULL ORDER BY times_used "
                                "DESC, last_used_at DESC");
            q.bind(1, company);
            while (q.executeStep()) {
                const std::string pattern = q.getColumn(0).getString();
                std::string kind;
                if (pattern == normalised) kind = "exact";
                else if (normalised.find(pattern) != std::string::npos || pattern.find(normalised) != std::string::npos)
                    kind = "substring";
                else continue;
                RuleSuggestion s;
                s.account_id = q.getColumn(1).getString();
                // The range test precedes the cast because 256 would otherwise wrap to 0. A rate
                // outside 0 to 255 leaves vat_rate unset while the rest of the suggestion stands.
                if (auto rate = integer_column(q.getColumn(2)); rate && *rate >= 0 && *rate <= 255) {
                    s.vat_rate = static_cast<std::uint8_t>(*rate);
                }
                s.relation_id = text_column(q.getColumn(3));
                s.matched_pattern = pattern;
                s.times_used = integer_column(q.getColumn(4));
                s.match_kind = kind;
                // An exact rule used 5 times gives "high" and one used 4 times "medium", while a
                // substring rule stays "low" even after 40 uses.
                if (s.times_used) {
                    if (kind == "substring") s.confidence = "low";
                    else s.confidence = *s.times_used >= 5 ? "high" : "medium";
                }
                return std::optional<RuleSuggestion>(std::move(s));
            }
            return std::optional<RuleSuggestion>();
        });
}

// Returns the best scoring relation, or nullopt when the guess has no letters or digits or nothing
// reaches the threshold.
std::optional<SupplierMatch> match_relation_by_name(std::string_view guess, const std::vector<Relation>& relations) {
    const std::string key = similarity_key(guess);
    if (key.empty() || relations.empty()) return std::nullopt;
    const Relation* best = nullptr;
    double best_score = 0;
    for (const auto& r : relations) {
        const double s = relation_name_score(key, r.name);
        // The strict comparison keeps the earlier relation on a tie, so the order of the list
        // matters. The null test accepts the first relation even at score 0, so best is set after
        // the loop.
        if (best == nullptr || s > best_score) {
            best = &r;
            best_score = s;
        }
    }
    if (best_score < kMatchThreshold) return std::nullopt;
    return SupplierMatch{best->id, best->name, best_score};
}

// Looks for a relation in the first kTextLines lines of raw text by comparing single words with
// relation names. Tokens are never joined, so a name of several words usually matches through one
// of its words.
std::optional<SupplierMatch> match_relation_by_text(std::string_view raw_text, const std::vector<Relation>& relations) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t n = 0; n < kTextLines && start <= raw_text.size(); ++n) {
        // After a final newline start equals the size, and there is no further line to read.
        if (start == raw_text.size() && n > 0) break;
        const std::size_t nl = raw_text.find('\n', start);
        std::string_view line = raw_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (auto word : split_white(line)) {
            std::string key = similarity_key(word);
            // Requiring a letter drops amounts and dates: "12.50" becomes "1250" and is skipped.
            if (key.size() > 2 && has_alphabetic(key)) tokens.push_back(std::move(key));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (tokens.empty() || relations.empty()) return std::nullopt;
    const Relation* best = nullptr;
    double best_score = 0;
    for (const auto& r : relations) {
        std::vector<std::string> names;
        if (std::string whole = similarity_key(r.name); whole.size() >= 3) names.push_back(std::move(whole));
        for (auto word : split_white(r.name)) {
            if (std::string wk = similarity_key(word); wk.size() >= 3) names.push_back(std::move(wk));
        }
        // A relation whose name yields no key of 3 bytes or more is skipped, so best can still be
        // null after the loop, unlike in match_relation_by_name.
        if (names.empty()) continue;
        double s = 0;
        for (const auto& t : tokens) {
            for (const auto& nk : names) s = std::max(s, jaro_winkler(t, nk));
        }
        if (best == nullptr || s > best_score) {
            best = &r;
            best_score = s;
        }
    }
    if (best == nullptr || best_score < kMatchThreshold) return std::nullopt;
    return SupplierMatch{best->id, best->name, best_score};
}

// The text match wins only with a strictly higher score; on a tie the name match stays. With one
// side empty the other is returned, and with both empty the result is nullopt.
std::optional<SupplierMatch> choose_relation_match(const std::optional<SupplierMatch>& by_name,
                                                   const std::optional<SupplierMatch>& by_text) {
    if (by_name && by_text) return by_text->score > by_name->score ? by_text : by_name;
    return by_name ? by_name : by_text;
}

// Creates the rule with a count of 1, or on a repeat overwrites its account, rate and relation and
// raises the count. Returns the normalised pattern, the key that delete_supplier_rule and
// dismiss_supplier_rule expect.
Result<std::string> learn_supplier_rule(storage::Pool& pool, const std::string& company, std::string_view supplier,
                                        const std::string& account_id, std::optional<std::uint8_t> vat_rate,
                                        const std::optional<std::string>& relation_id) {
    const std::string pattern = normalise_supplier_text(supplier);
    // An empty pattern is contained in any text, so once stored it would match every supplier in
    // suggest_from_supplier_rules.
    if (pattern.empty() || trim_unicode_space(account_id).empty()) {
        return fail(CoreError::validation("supplier + account_id required"));
    }
    auto written = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // One statement: two learns of the same pattern at once both count.
        SQLite::Statement q(db,
                            "INSERT INTO ocr_supplier_rules (company_id, supplier_pattern, account_id, vat_rate, "
                            "relation_id, times_used, last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, datetime('now')) "
                            "ON CONFLICT (company_id, supplier_pattern) DO UPDATE SET account_id = "
                            "excluded.account_id, vat_rate = excluded.vat_rate, relation_id = excluded.relation_id, "
                            "times_used = times_used + 1, last_used_at = datetime('now')");
        q.bind(1, company);
        q.bind(2, pattern);
        q.bind(3, account_id);
        // Binding without a value stores NULL, which integer_column later reads back as nullopt.
        // On a repeat this also clears a rate set earlier.
        if (vat_rate) q.bind(4, static_cast<int>(*vat_rate));
        else q.bind(4);
        if (relation_id) q.bind(5, *relation_id);
        else q.bind(5);
        q.exec();
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return pattern;
}

// Lists the company's rules, dismissed ones included, since the query doesn't filter on
// dismissed_at.
Result<std::vector<OcrSupplierRule>> list_supplier_rules(storage::Pool& pool, const std::string& company,
                                                         const std::optional<std::string>& supplier) {
    auto rules = storage::with_read<std::vector<OcrSupplierRule>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<OcrSupplierRule>> {
            SQLite::Statement q(db,
                                "SELECT supplier_pattern, account_id, vat_rate, relation_id, times_used, last_used_at "
                                "FROM ocr_supplier_rules WHERE company_id = ?1 ORDER BY times_used DESC, "
                                "last_used_at DESC");
            q.bind(1, company);
            std::vector<OcrSupplierRule> out;
            while (q.executeStep()) {
                OcrSupplierRule r;
                r.supplier_pattern = q.getColumn(0).getString();
                r.account_id = q.getColumn(1).getString();
                r.vat_rate = integer_column(q.getColumn(2));
                r.relation_id = text_column(q.getColumn(3));
                r.times_used = q.getColumn(4).getInt64();
                r.last_used_at = q.getColumn(5).getString();
                out.push_back(std::move(r));
            }
            return out;
        });
    // A failed read is passed on as it is, and without a supplier there is nothing to filter.
    if (!rules || !supplier) return rules;
    const std::string key = normalise_supplier_text(*supplier);
    // A filter of punctuation or spaces alone normalises to nothing and returns the full list.
    if (key.empty()) return rules;
    // Keeps a rule when either text contains the other, the same test that
    // suggest_from_supplier_rules applies.
    std::erase_if(*rules, [&](const OcrSupplierRule& r) {
        return r.supplier_pattern.find(key) == std::string::npos && key.find(r.supplier_pattern) == std::string::npos;
    });
    return rules;
}

// Removes the row for good, together with its use count. The pattern is compared as given, so it
// must be the stored, normalised form.
Result<void> delete_supplier_rule(storage::Pool& pool, const std::string& company, const std::string& pattern) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM ocr_supplier_rules WHERE company_id = ?1 AND supplier_pattern = ?2");
        q.bind(1, company);
        q.bind(2, pattern);
        // exec returns the number of rows changed, so 0 means that this company has no such
        // pattern.
        if (q.exec() == 0) return fail(CoreError::not_found("OCR rule", pattern));
        return {};
    });
}

// Keeps the row but sets dismissed_at, which takes it out of suggest_from_supplier_rules.
// Dismissing again succeeds and replaces the time.
Result<std::string> dismiss_supplier_rule(storage::Pool& pool, const std::string& company, const std::string& pattern) {
    // Taken once, before the transaction, so the returned time is exactly the stored one.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto changed = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE ocr_supplier_rules SET dismissed_at = ?1 WHERE company_id = ?2 AND "
                            "supplier_pattern = ?3");
        q.bind(1, now);
        q.bind(2, company);
        q.bind(3, pattern);
        if (q.exec() == 0) return fail(CoreError::not_found("OCR rule", pattern));
        return {};
    });
    if (!changed) return std::unexpected(changed.error());
    return now;
}

}  // namespace vorandel::api::ocr
