// The built-in legal-form templates, the decimal check of request fields and the
// exclusion filter of profit-and-loss account rows.

#include <array>
#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::annual_report {
namespace {

// The codes is_valid_legal_form accepts. They must be the same as those in kFormTexts: a code
// added only here would pass validation but get empty texts. Keep the size equal to the number of
// entries, because a spare element would be an empty string and make "" a valid form.
constexpr std::array<std::string_view, 9> kLegalForms = {"eenmanszaak", "vof",       "maatschap",
                                                         "cv",          "bv",        "nv",
                                                         "stichting",   "vereniging", "cooperatie"};

// Each block is a heading line followed by its paragraph, with a blank line between blocks. The
// compiler joins the adjacent literals with nothing in between, so a piece that breaks off
// mid-sentence needs its trailing space.
constexpr std::string_view kValuationPrinciples =
    "Algemeen\n"
    "De jaarrekening is opgesteld in overeenstemming met in Nederland algemeen aanvaarde grondslagen voor "
    "financiele verslaggeving, mede op basis van Titel 9 Boek 2 BW en de Richtlijnen voor de Jaarverslaggeving "
    "voor kleine rechtspersonen.\n"
    "\n"
    "Activa en passiva worden in het algemeen gewaardeerd tegen de verkrijgings- of vervaardigingsprijs of de "
    "actuele waarde. Indien geen specifieke waarderingsgrondslag is vermeld, vindt waardering plaats tegen de "
    "verkrijgingsprijs.\n"
    "\n"
    "Materiele vaste activa\n"
    "Materiele vaste activa worden gewaardeerd tegen verkrijgingsprijs verminderd met lineaire afschrijvingen, "
    "berekend op basis van de geschatte economische levensduur.\n"
    "\n"
    "Vorderingen\n"
    "Vorderingen worden gewaardeerd tegen nominale waarde onder aftrek van een voorziening voor oninbaarheid.\n"
    "\n"
    "Liquide middelen\n"
    "Liquide middelen worden gewaardeerd tegen nominale waarde.";

// Uses the same layout of headings, paragraphs and blank lines as the valuation text.
constexpr std::string_view kResultPrinciples =
    "Algemeen\n"
    "Het resultaat wordt bepaald als het verschil tussen de opbrengstwaarde van de geleverde prestaties en de "
    "kosten en andere lasten over het jaar. De resultaten op transacties worden verantwoord in het jaar waarin "
    "zij zijn gerealiseerd; verliezen reeds zodra zij voorzienbaar zijn.\n"
    "\n"
    "Netto-omzet\n"
    "Onder netto-omzet wordt verstaan de opbrengsten uit leveringen van goederen en diensten onder aftrek van "
    "kortingen en over de omzet geheven belastingen.\n"
    "\n"
    "Afschrijvingen\n"
    "De afschrijvingen op materiele vaste activa zijn berekend op basis van de verkrijgingsprijs. Afschrijvingen "
    "vinden plaats volgens de lineaire methode op basis van de geschatte economische levensduur.";

// Used for eenmanszaak, vof and cv; the other forms name their own kind of entity.
constexpr std::string_view kActivityCompany = "De onderneming houdt zich bezig met...";
constexpr std::string_view kActivityCorporation = "De vennootschap houdt zich bezig met...";
constexpr std::string_view kShareholdersDecide =
    "De algemene vergadering van aandeelhouders beslist over de bestemming van het resultaat.";

// Used for bv, nv and also cooperatie. It is the one continuity text that refers to the financial
// position and expected cash flows. The escapes stand for the letters i and e with a diaeresis;
// GCC and Clang encode them as UTF-8 by default.
constexpr std::string_view kContinuityBoardDirectors =
    "De directie verklaart dat de continu\u00efteit van de onderneming voor ten minste 12 maanden vanaf de datum "
    "van vaststelling van deze jaarrekening is gewaarborgd op basis van de huidige financi\u00eble positie en de "
    "verwachte kasstromen. De jaarrekening is opgesteld op basis van de continu\u00efteitsveronderstelling.";
// Shared by vof, maatschap and cv.
constexpr std::string_view kContinuityPartners =
    "De vennoten verklaren dat de continu\u00efteit van de onderneming voor ten minste 12 maanden vanaf de datum "
    "van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continu\u00efteitsveronderstelling.";
constexpr std::string_view kContinuityOwner =
    "De ondernemer verklaart dat de continu\u00efteit van de onderneming voor ten minste 12 maanden vanaf de datum "
    "van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continu\u00efteitsveronderstelling.";
constexpr std::string_view kContinuityFoundation =
    "Het bestuur verklaart dat de continu\u00efteit van de stichting voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continu\u00efteitsveronderstelling.";
constexpr std::string_view kContinuityAssociation =
    "Het bestuur verklaart dat de continu\u00efteit van de vereniging voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continu\u00efteitsveronderstelling.";

// The four texts that depend on the legal form.
struct FormTexts {
    // Lookup key, compared exactly with the requested form. All members view string literals,
    // which live as long as the program, so copies of this struct stay valid.
    std::string_view code;
    // Display name that goes into the template; the code itself is not copied there.
    std::string_view legal_form;
    std::string_view business_activity;
    std::string_view profit_destination;
    std::string_view continuity_statement;
};

// Rows are filled by position, in the member order of FormTexts. Swapping two texts would still
// compile, since all five members have the same type. The outer braces belong to std::array and
// the inner ones to the array it wraps.
constexpr std::array<FormTexts, 9> kFormTexts = {{
    {"eenmanszaak", "Eenmanszaak", kActivityCompany, "Het resultaat komt volledig ten gunste van de ondernemer.",
     kContinuityOwner},
    {"vof", "Vennootschap onder firma", kActivityCompany,
     "Het resultaat wordt verdeeld conform de in de vennootschapsakte vastgelegde winstverdeling tussen de "
     "vennoten.",
     kContinuityPartners},
    {"maatschap", "Maatschap", "De maatschap houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de in de maatschapsovereenkomst vastgelegde verdeling tussen de maten.",
     kContinuityPartners},
    {"cv", "Commanditaire vennootschap", kActivityCompany,
     "Het resultaat wordt verdeeld conform de vennootschapsakte tussen beherende en commanditaire vennoten.",
     kContinuityPartners},
    {"bv", "Besloten vennootschap", kActivityCorporation, kShareholdersDecide, kContinuityBoardDirectors},
    {"nv", "Naamloze vennootschap", kActivityCorporation, kShareholdersDecide, kContinuityBoardDirectors},
    {"stichting", "Stichting", "De stichting heeft ten doel...",
     "Het resultaat wordt toegevoegd aan het eigen vermogen van de stichting.", kContinuityFoundation},
    {"vereniging", "Vereniging", "De vereniging heeft ten doel...",
     "Het resultaat wordt toegevoegd aan het eigen vermogen van de vereniging.", kContinuityAssociation},
    {"cooperatie", "Cooperatie", "De cooperatie houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de statuten tussen de leden.", kContinuityBoardDirectors},
}};

// Builds the same list for every legal form, in the order written. The parent keys are the six
// that kGroups in texts.cpp uses to collect sections, so a section under another key would not
// appear in the multi-year overview.
std::vector<TemplateSection> template_sections() {
    // Covers the ordinary sections, which have the fourth flag off and no expression. Bruto-marge
    // is written out in full because it is the one section that sets both.
    auto plain = [](const char* parent, const char* label, bool detail = false) {
        return TemplateSection{parent, label, detail, false, std::nullopt};
    };
    return {
        plain("balance_assets", "Materiele vaste activa", true),
        plain("balance_assets", "Voorraden"),
        plain("balance_assets", "Handelsdebiteuren"),
        plain("balance_assets", "Te vorderen Omzetbelasting"),
        plain("balance_assets", "Overlopende activa"),
        plain("balance_assets", "Liquide middelen", true),
        plain("balance_liabilities", "Eigen vermogen", true),
        plain("balance_liabilities", "Langlopende schulden"),
        plain("balance_liabilities", "Handelscrediteuren"),
        plain("balance_liabilities", "Belastingen en premies sociale verzekeringen"),
        plain("balance_liabilities", "Overige schulden en overlopende passiva"),
        plain("pl_revenue", "Netto-omzet", true),
        plain("pl_cost_of_sales", "Kostprijs van de omzet"),
        TemplateSection{"pl_expenses", "Bruto-marge", false, true, std::string("pl_revenue - pl_cost_of_sales")},
        plain("pl_expenses", "Afschrijvingen"),
        plain("pl_expenses", "Huisvestingskosten"),
        plain("pl_expenses", "Administratie- en advieskosten"),
        plain("pl_expenses", "Kantoorkosten"),
        plain("pl_expenses", "Vervoerskosten"),
        plain("pl_expenses", "Verkoopkosten"),
        plain("pl_expenses", "Algemene kosten"),
        plain("pl_financial", "Financiele baten"),
        plain("pl_financial", "Financiele lasten"),
    };
}

// A member of an account row as text: "" when missing or not a string.
std::string_view member_text(const nlohmann::ordered_json& row, const char* key) {
    if (!row.is_object()) return {};
    const auto it = row.find(key);
    // A number is not converted: an account_id stored as 8000 instead of "8000" reads as "", and
    // no prefix rule can match it.
    if (it == row.end() || !it->is_string()) return {};
    // The view points into the row's own string, so it is valid only until the row is changed or
    // moved. Taking the string by reference matters: a view of a copy made here would dangle on
    // return.
    return it->get_ref<const std::string&>();
}

// "all" covers both statements, while "balance_all" and "pl_all" cover one each. Any other scope
// text makes the rule apply to neither.
bool applies_to(const ExclusionRule& rule, ExcludedFrom statement) {
    if (rule.target_scope == "all") return true;
    return rule.target_scope == (statement == ExcludedFrom::BalanceSheet ? "balance_all" : "pl_all");
}

// Whether one rule excludes the row; `description_lower` is the row's lower-cased description.
bool rule_matches(const ExclusionRule& rule, std::string_view account_id, const std::string& description_lower) {
    // An empty pattern would match every account: such a rule excludes nothing.
    if (rule.pattern.empty()) return false;
    // Prefixes are compared as text from the first character: "48" matches "48" and "4800", but
    // not "1480".
    if (rule.match_type == "prefix") return account_id.starts_with(rule.pattern);
    if (rule.match_type == "keyword") {
        // The pattern is lower-cased here to match the already lower-cased description. It may
        // occur anywhere, also inside a word: "Rente" is found in "Betaalde rente" and in
        // "rentebaten".
        return description_lower.find(unicode_lower(rule.pattern)) != std::string::npos;
    }
    // An unknown match type excludes nothing.
    return false;
}

}  // namespace

// Checks only that the text is an exact decimal; the parsed value is dropped and the caller keeps
// its own text. Sign and size are not limited here, so a range such as 0 to 100 would need a check
// of its own.
Result<void> parse_decimal_field(std::string_view value, std::string_view field) {
    if (Decimal::parse_exact(value)) return {};
    return fail(CoreError::validation("Invalid decimal for '" + std::string(field) + "': " + std::string(value)));
}

// One matching rule is enough, so the order of the rules does not affect the outcome.
bool is_excluded_account(std::string_view account_id, std::string_view description,
                         const std::vector<ExclusionRule>& rules, ExcludedFrom statement) {
    if (rules.empty()) return false;
    // Lower-cased once, because every keyword rule in the loop needs the same text.
    const std::string description_lower = unicode_lower(description);
    for (const auto& rule : rules) {
        if (applies_to(rule, statement) && rule_matches(rule, account_id, description_lower)) return true;
    }
    return false;
}

// Filters in place and keeps the order of the remaining rows. A value that is not an array, or an
// empty rule list, leaves the input untouched.
void remove_excluded_account_rows(nlohmann::ordered_json& rows, const std::vector<ExclusionRule>& rules) {
    if (!rows.is_array() || rules.empty()) return;
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& row : rows) {
        // Rows are judged as profit-and-loss rows, so "balance_all" rules have no effect here. A
        // row that is not an object yields two empty texts, which no non-empty pattern matches,
        // and is therefore kept.
        if (!is_excluded_account(member_text(row, "account_id"), member_text(row, "description"), rules,
                                 ExcludedFrom::ProfitAndLoss)) {
            // Moving empties the row in the old array, which is fine because that array is
            // replaced after the loop. The views taken from the row in the condition are no longer
            // in use at this point.
            kept.push_back(std::move(row));
        }
    }
    rows = std::move(kept);
}

// The comparison is exact: "bv" is accepted, "BV" is not.
bool is_valid_legal_form(std::string_view legal_form) {
    for (const auto code : kLegalForms) {
        if (code == legal_form) return true;
    }
    return false;
}

LegalFormTemplate build_default_annual_report_template(std::string_view legal_form) {
    // An unknown code keeps the sections and the shared principles; its own texts are empty.
    FormTexts form{};
    for (const auto& candidate : kFormTexts) {
        // The codes in the table are distinct, so at most one row is copied even though the loop
        // runs on to the end.
        if (candidate.code == legal_form) form = candidate;
    }
    LegalFormTemplate out;
    out.sections = template_sections();
    // Every key is present for every form, even when its text is empty; off_balance_obligations
    // starts empty for all of them.
    out.texts = {
        {"legal_form", std::string(form.legal_form)},
        {"business_activity", std::string(form.business_activity)},
        {"valuation_principles", std::string(kValuationPrinciples)},
        {"result_principles", std::string(kResultPrinciples)},
        {"off_balance_obligations", std::string()},
        {"profit_destination", std::string(form.profit_destination)},
        {"continuity_statement", std::string(form.continuity_statement)},
    };
    return out;
}

}  // namespace vorandel::api::annual_report
