// Report sections and the mapping of ledger accounts onto them.

#include "vorandel/api/report_sections/sections.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::report_sections {
namespace {

// Stores annual report sections and the accounts mapped onto them, keeping both per company. Input
// is checked before it is written: parents against a fixed list, formulas by a small parser that
// turns them into one weight per parent, labels and account ids for being blank. Reads take a
// pooled connection and writes a transaction, and the statements filter on or store the company
// id, so a section of another company is reported like a missing one. Both mapping writes clear
// the account from other sections before they insert it, which keeps an account in one section per
// company.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Text made up only of Unicode white space counts as blank, so such a label or account id is
// refused just like an empty one.
bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Columns are fetched by name, so a SELECT handed to this function must return all eight of them,
// in whatever order. The statement must already stand on a row.
AnnualReportSection read_section(SQLite::Statement& q) {
    AnnualReportSection s;
    s.id = q.getColumn("id").getInt64();
    s.company_id = q.getColumn("company_id").getString();
    s.parent = q.getColumn("parent").getString();
    s.sort_order = q.getColumn("sort_order").getInt64();
    s.label = q.getColumn("label").getString();
    s.show_detail = q.getColumn("show_detail").getInt64() != 0;
    s.calculated = q.getColumn("calculated").getInt64() != 0;
    // NULL and empty text stay apart here: NULL becomes an absent formula, while an empty string
    // stays a present but empty one.
    s.calculated_formula = optional_text(q.getColumn("calculated_formula"));
    return s;
}

// Whether the company has the section, on the connection at hand.
bool section_of_company(SQLite::Database& db, std::int64_t section_id, const std::string& company_id) {
    // The company is part of the condition, so an id that exists under another company gives the
    // same false as an id that does not exist. Running on the caller's connection lets the answer
    // hold for the write that follows in the same transaction.
    storage::CachedStatement q(db, "SELECT id FROM annual_report_sections WHERE id = ?1 AND company_id = ?2");
    q->bind(1, section_id);
    q->bind(2, company_id);
    return q->executeStep();
}

// Puts the account into the section: the upsert of both mapping writes.
void upsert_mapping(SQLite::Database& db, const std::string& company_id, const MappingWrite& m) {
    // The conflict key is section plus account. Mapping an account again to its own section
    // therefore rewrites its sub label and sort order instead of failing on a duplicate. The
    // company id is not tested here, so callers first establish with section_of_company that the
    // section belongs to it.
    storage::CachedStatement ins(db,
                                 "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, "
                                 "sub_label, sort_order) VALUES (?1,?2,?3,?4,?5) ON CONFLICT(section_id, account_id) "
                                 "DO UPDATE SET sub_label = excluded.sub_label, sort_order = excluded.sort_order");
    ins->bind(1, m.section_id);
    ins->bind(2, company_id);
    ins->bind(3, m.account_id);
    if (m.sub_label) {
        ins->bind(4, *m.sub_label);
    } else {
        // Binding an index without a value writes NULL. On a conflict this also clears a sub label
        // stored earlier, because the update copies the excluded row.
        ins->bind(4);
    }
    ins->bind(5, m.sort_order);
    ins->exec();
}

// The seven parents joined by ", ", as the refusals name them.
std::string parent_names() {
    std::string names;
    for (const auto parent : kSectionParents) {
        if (!names.empty()) names += ", ";
        names.append(parent);
    }
    return names;
}

// Used both for ids that do not exist and for ids of another company, so the caller cannot tell
// the two cases apart from the error.
CoreError section_not_found(std::int64_t id) { return CoreError::not_found("AnnualReportSection", std::to_string(id)); }

}  // namespace

// The comparison is exact: a different case or a surrounding space makes a parent unknown. The
// refusal quotes the text given and lists the accepted names.
Result<void> check_section_parent(std::string_view parent) {
    for (auto known : kSectionParents) {
        if (known == parent) return {};
    }
    std::string message = "Invalid parent '";
    message.append(parent);
    message += "' (must be one of: " + parent_names() + ")";
    return std::unexpected(CoreError::validation(std::move(message)));
}

// Reads a chain of parent names joined by plus and minus into one weight per parent, in the order
// of kSectionParents. With parents named left and right, "left - right + left" gives 2 for left
// and -1 for right. Text that does not fit the pattern to its last character gives nullopt, never
// a partial result.
std::optional<SectionFormula> parse_section_formula(std::string_view text) {
    SectionFormula weights{};
    std::size_t i = 0;
    // Only spaces and tabs may separate the parts; a line break inside a formula ends up as an
    // unexpected character and fails the parse.
    const auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    bool named = false;
    while (true) {
        skip_blanks();
        // A sign is optional before the first name, so "left" and "+left" mean the same, and
        // "-left" starts with a weight of -1.
        std::int64_t sign = 1;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            sign = text[i] == '-' ? -1 : 1;
            ++i;
            skip_blanks();
        } else if (named) {
            return std::nullopt;  // two parents without a sign between them
        }
        // Names consist of lower case letters and underscores. The scan stops at the first other
        // character, so a capital or a digit cuts the name short and the lookup or the sign test
        // below refuses it.
        std::size_t end = i;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) ++end;
        const std::string_view name = text.substr(i, end - i);
        std::size_t index = 0;
        while (index < kSectionParents.size() && kSectionParents[index] != name) ++index;
        // An empty name also ends here. That is how empty text, a sign at the end, and two signs
        // in a row are refused.
        if (index == kSectionParents.size()) return std::nullopt;
        // Weights add up rather than overwrite, so a parent named twice counts twice and "left -
        // left" leaves it at 0.
        weights[index] += sign;
        named = true;
        i = end;
        skip_blanks();
        // The end of the text is accepted only right after a name. A following sign is left unread
        // here, because the next round consumes it.
        if (i == text.size()) return weights;
        if (text[i] != '+' && text[i] != '-') return std::nullopt;
    }
}

Result<void> check_section_formula(std::string_view text) {
    // Blank text is let through before parsing, since the parser itself returns nullopt for it. A
    // blank formula is thus valid and stands for having none.
    if (blank(text) || parse_section_formula(text)) return {};
    std::string message = "Invalid calculated_formula '";
    message.append(text);
    message += "' (sums and differences of: " + parent_names() + ")";
    return std::unexpected(CoreError::validation(std::move(message)));
}

Result<std::vector<AnnualReportSection>> list_sections(storage::Pool& pool, const std::string& company_id,
                                                       const std::optional<std::string>& parent) {
    // The parent filter is not compared with the known parents, so an unknown one gives an empty
    // list and no error. Ordering by id last makes the order of sections with equal sort_order
    // repeatable.
    return storage::with_connection<std::vector<AnnualReportSection>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<AnnualReportSection>> {
            constexpr const char* kAll =
                "SELECT id, company_id, parent, sort_order, label, show_detail, calculated, calculated_formula "
                "FROM annual_report_sections WHERE company_id = ?1 ORDER BY parent, sort_order, id";
            constexpr const char* kOfParent =
                "SELECT id, company_id, parent, sort_order, label, show_detail, calculated, calculated_formula "
                "FROM annual_report_sections WHERE company_id = ?1 AND parent = ?2 ORDER BY parent, sort_order, id";
            storage::CachedStatement q(db, parent ? kOfParent : kAll);
            q->bind(1, company_id);
            if (parent) q->bind(2, *parent);
            std::vector<AnnualReportSection> out;
            while (q->executeStep()) out.push_back(read_section(*q));
            return out;
        });
}

Result<void> check_new_section(const NewSection& section) {
    // The checks run in the order parent, label, formula, and the first failure is the one
    // reported.
    if (auto parent = check_section_parent(section.parent); !parent) return parent;
    if (blank(section.label)) return std::unexpected(CoreError::validation("error.annual_report.label_required"));
    if (section.calculated_formula) return check_section_formula(*section.calculated_formula);
    return {};
}

Result<std::int64_t> create_section(storage::Pool& pool, const std::string& company_id, const NewSection& section) {
    // Checking comes before the transaction is opened, so refused input never reaches the
    // database.
    if (auto checked = check_new_section(section); !checked) return std::unexpected(checked.error());
    return storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        storage::CachedStatement ins(db,
                                     "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, "
                                     "show_detail, calculated, calculated_formula) VALUES (?1,?2,?3,?4,?5,?6,?7)");
        ins->bind(1, company_id);
        ins->bind(2, section.parent);
        ins->bind(3, section.sort_order);
        ins->bind(4, section.label);
        ins->bind(5, section.show_detail ? 1 : 0);
        ins->bind(6, section.calculated ? 1 : 0);
        if (section.calculated_formula) {
            ins->bind(7, *section.calculated_formula);
        } else {
            ins->bind(7);
        }
        ins->exec();
        // The row id belongs to the connection, so it has to be read here, directly after the
        // insert and inside the same transaction.
        return db.getLastInsertRowid();
    });
}

Result<void> update_section(storage::Pool& pool, const std::string& company_id, std::int64_t id,
                            const SectionChanges& changes) {
    // Read and write in one transaction, so two overlapping updates cannot undo each
    // other's columns and a section deleted meanwhile is reported as missing.
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Holds the current values of the changeable columns only; its id and company_id are left
        // unfilled, and the update uses the function's arguments for those.
        AnnualReportSection stored;
        {
            // The inner block ends the use of the reading statement before the UPDATE is prepared;
            // the values needed later have been copied into stored.
            storage::CachedStatement q(db,
                                       "SELECT parent, sort_order, label, show_detail, calculated, calculated_formula "
                                       "FROM annual_report_sections WHERE id = ?1 AND company_id = ?2");
            q->bind(1, id);
            q->bind(2, company_id);
            if (!q->executeStep()) return std::unexpected(section_not_found(id));
            stored.parent = q->getColumn("parent").getString();
            stored.sort_order = q->getColumn("sort_order").getInt64();
            stored.label = q->getColumn("label").getString();
            stored.show_detail = q->getColumn("show_detail").getInt64() != 0;
            stored.calculated = q->getColumn("calculated").getInt64() != 0;
            stored.calculated_formula = optional_text(q->getColumn("calculated_formula"));
        }
        // Parent and formula are checked only when they change, so an edit of the sort order is
        // not refused over a value already stored.
        if (changes.parent) {
            if (auto parent = check_section_parent(*changes.parent); !parent) return parent;
        }
        if (changes.calculated_formula) {
            if (auto formula = check_section_formula(*changes.calculated_formula); !formula) return formula;
        }
        // These references point into changes or stored, both of which outlive the update, so no
        // text is copied.
        const std::string& parent = changes.parent ? *changes.parent : stored.parent;
        const std::string& label = changes.label ? *changes.label : stored.label;
        // The label is tested after merging, unlike the parent: a blank stored label blocks the
        // update until the change supplies a proper one.
        if (blank(label)) return std::unexpected(CoreError::validation("label is required"));
        // An absent change keeps the stored formula. To empty a formula the caller passes blank
        // text, which passes the check and is stored as given rather than as NULL.
        const auto& formula = changes.calculated_formula ? changes.calculated_formula : stored.calculated_formula;

        storage::CachedStatement upd(db,
                                     "UPDATE annual_report_sections SET parent = ?1, sort_order = ?2, label = ?3, "
                                     "show_detail = ?4, calculated = ?5, calculated_formula = ?6 "
                                     "WHERE id = ?7 AND company_id = ?8");
        upd->bind(1, parent);
        upd->bind(2, changes.sort_order.value_or(stored.sort_order));
        upd->bind(3, label);
        upd->bind(4, changes.show_detail.value_or(stored.show_detail) ? 1 : 0);
        upd->bind(5, changes.calculated.value_or(stored.calculated) ? 1 : 0);
        if (formula) {
            upd->bind(6, *formula);
        } else {
            upd->bind(6);
        }
        upd->bind(7, id);
        upd->bind(8, company_id);
        // SQLite counts the rows matched by an UPDATE even when the new values equal the old ones,
        // so zero means that the section is missing, not that nothing changed.
        if (upd->exec() == 0) return std::unexpected(section_not_found(id));
        return {};
    });
}

Result<void> delete_section(storage::Pool& pool, const std::string& company_id, std::int64_t id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement del(db, "DELETE FROM annual_report_sections WHERE id = ?1 AND company_id = ?2");
        del->bind(1, id);
        del->bind(2, company_id);
        // The number of deleted rows serves as the existence test, which saves a separate lookup
        // before the delete.
        if (del->exec() == 0) return std::unexpected(section_not_found(id));
        return {};
    });
}

Result<void> reorder_sections(storage::Pool& pool, const std::string& company_id,
                              const std::vector<SectionPosition>& positions) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Positions are applied in list order, so an id listed twice keeps its last sort order. An
        // id that matches no section of the company updates no row and the loop goes on.
        for (const auto& p : positions) {
            storage::CachedStatement upd(
                db, "UPDATE annual_report_sections SET sort_order = ?1 WHERE id = ?2 AND company_id = ?3");
            upd->bind(1, p.sort_order);
            upd->bind(2, p.id);
            upd->bind(3, company_id);
            upd->exec();
        }
        return {};
    });
}

// ---- mappings ----

Result<std::vector<SectionAccount>> list_section_accounts(storage::Pool& pool, const std::string& company_id,
                                                          std::int64_t section_id) {
    return storage::with_connection<std::vector<SectionAccount>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<SectionAccount>> {
            // A section that is unknown or belongs to another company gives an empty list, not an
            // error. The account id settles the order among equal sort orders.
            storage::CachedStatement q(db,
                                       "SELECT section_id, company_id, account_id, sub_label, sort_order "
                                       "FROM annual_report_section_accounts WHERE section_id = ?1 AND company_id = ?2 "
                                       "ORDER BY sort_order, account_id");
            q->bind(1, section_id);
            q->bind(2, company_id);
            std::vector<SectionAccount> out;
            while (q->executeStep()) {
                SectionAccount a;
                a.section_id = q->getColumn("section_id").getInt64();
                a.company_id = q->getColumn("company_id").getString();
                a.account_id = q->getColumn("account_id").getString();
                a.sub_label = optional_text(q->getColumn("sub_label"));
                a.sort_order = q->getColumn("sort_order").getInt64();
                out.push_back(std::move(a));
            }
            return out;
        });
}

// Tests only that there is some text; whether the account exists in the ledger is not looked up
// here.
Result<void> check_account_id(std::string_view account_id) {
    if (blank(account_id)) return std::unexpected(CoreError::validation("account_id is required"));
    return {};
}

Result<void> add_section_account(storage::Pool& pool, const std::string& company_id, const MappingWrite& mapping) {
    if (auto checked = check_account_id(mapping.account_id); !checked) return checked;
    // The section test shares the transaction of the write: a section deleted in between
    // is reported as missing rather than as a broken reference.
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        if (!section_of_company(db, mapping.section_id, company_id)) {
            return std::unexpected(section_not_found(mapping.section_id));
        }
        // Takes the account out of the company's other sections before it is placed in this one.
        // If account 4000 sits in section 3 and is added to section 5, the row for 3 goes and one
        // for 5 is inserted. A row already in section 5 is spared by the last condition, and the
        // upsert changes it in place.
        storage::CachedStatement del(db,
                                     "DELETE FROM annual_report_section_accounts WHERE company_id = ?1 "
                                     "AND account_id = ?2 AND section_id <> ?3");
        del->bind(1, company_id);
        del->bind(2, mapping.account_id);
        del->bind(3, mapping.section_id);
        del->exec();
        upsert_mapping(db, company_id, mapping);
        return {};
    });
}

Result<void> remove_section_account(storage::Pool& pool, const std::string& company_id, std::int64_t section_id,
                                    const std::string& account_id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement del(db,
                                     "DELETE FROM annual_report_section_accounts WHERE section_id = ?1 "
                                     "AND account_id = ?2 AND company_id = ?3");
        del->bind(1, section_id);
        del->bind(2, account_id);
        del->bind(3, company_id);
        // Removing a mapping that is not there is an error. Its key joins section and account,
        // such as "5/4000".
        if (del->exec() == 0) {
            return std::unexpected(
                CoreError::not_found("AnnualReportSectionAccount", std::to_string(section_id) + "/" + account_id));
        }
        return {};
    });
}

Result<std::int64_t> apply_bulk_mappings(storage::Pool& pool, const std::string& company_id,
                                         const std::vector<BulkMapping>& items) {
    // All account ids are checked before the transaction opens, so a blank id at the end of the
    // list is refused before the first item is written.
    for (const auto& item : items) {
        if (auto checked = check_account_id(item.mapping.account_id); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        std::int64_t count = 0;
        for (const auto& item : items) {
            // An item may leave out its company or give it as empty text, and then the caller's
            // company applies. Naming a different company refuses the call, and the writes always
            // use company_id, never the item's own value.
            if (item.company_id && !item.company_id->empty() && *item.company_id != company_id) {
                return std::unexpected(CoreError::access_denied("error.access_denied.company"));
            }
            if (!section_of_company(db, item.mapping.section_id, company_id)) {
                return std::unexpected(section_not_found(item.mapping.section_id));
            }
            // Unlike the single add, this removes the account from its target section too, so the
            // upsert normally inserts afresh. When a batch names an account twice, the later item
            // wins: 4000 to section 3 and then to section 5 ends in 5.
            storage::CachedStatement del(
                db, "DELETE FROM annual_report_section_accounts WHERE company_id = ?1 AND account_id = ?2");
            del->bind(1, company_id);
            del->bind(2, item.mapping.account_id);
            del->exec();
            upsert_mapping(db, company_id, item.mapping);
            // Counts items handled, not distinct accounts, so an account listed twice adds two.
            ++count;
        }
        return count;
    });
}

}  // namespace vorandel::api::report_sections
