// The chart-of-accounts template format, the built-in set and the catalogue.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vorandel/api/chart/builtin_templates.hpp"
#include "vorandel/api/chart/coa_template.hpp"
#include "vorandel/api/chart/template_catalogue.hpp"

using namespace vorandel::api::chart;
namespace fs = std::filesystem;

namespace {

// A minimal readable document; `extra` is spliced in before the closing brace.
std::string doc(const std::string& id, const std::string& extra = "") {
    // `extra` has to bring its own leading comma. A key that already stands in the document then
    // appears twice, which the tests use to check how duplicates are treated.
    return R"({"schema_version":"1.0","id":")" + id +
           R"(","name":{"nl":"N"},"description":{"nl":"D"},"country":"NL",)"
           R"("accounts":[{"id":"1000","description":{"nl":"Kas"},"account_type":"Balance"}],)"
           R"("journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}])" +
           extra + "}";
}

// A folder of its own for one test, made by the constructor and removed with its contents by the
// destructor. Copying is disabled because the copy's destructor would remove the folder while the
// first object still uses it.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        // Two random numbers in the name keep test runs at the same time from sharing a folder.
        path_ = fs::temp_directory_path() / ("coa-templates-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // With an error code remove_all reports a failed removal instead of throwing, since an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    // Binary mode writes the bytes as given, which matters for the byte-order mark and the invalid
    // UTF-8 below. The stream is a temporary, so the file is closed when the statement ends. A
    // folder in the name must exist already.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name, std::ios::binary) << text; }

private:
    fs::path path_;
};

// Keeps the order of the list, so a comparison with the result checks the sorting as well as the
// contents.
std::vector<std::string> ids_of(const std::vector<Template>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
}

}  // namespace

TEST(CoaTemplateFormat, ReadingAcceptsAndRefusesByTheFormatRules) {
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    const std::string base = doc("x");
    // Each document differs from a readable one in the point its name gives. 2147483648 is one
    // more than a signed 32-bit number can hold. The rows that repeat a key rely on `doc` having
    // written it before. In the array form the values stand by position, twelve in all, with null
    // for an absent optional value.
    const std::vector<Case> cases = {
        {"minimal", base, true},
        {"name as plain string", R"({"schema_version":"1.0","id":"x","name":"N","description":{"nl":"D"},"country":"NL","accounts":[],"journals":[]})", false},
        {"i18n without nl", R"({"schema_version":"1.0","id":"x","name":{"en":"N"},"description":{"nl":"D"},"country":"NL","accounts":[],"journals":[]})", false},
        {"unknown keys skipped", doc("x", R"(,"colour":{"deep":[1,2]},"accounts_extra":null)"), true},
        {"branches null", doc("x", R"(,"branches":null)"), false},
        {"tax year fraction", doc("x", R"(,"tax_year_min":2024.5)"), false},
        {"tax year beyond 32 bits", doc("x", R"(,"tax_year_min":2147483648)"), false},
        {"tax year 1999 and negative are read", doc("x", R"(,"tax_year_min":-1999)"), true},
        {"extends set", doc("x", R"(,"extends":"algemeen")"), true},
        {"two id keys", doc("x", R"(,"id":"y")"), false},
        {"missing journals", R"({"schema_version":"1.0","id":"x","name":{"nl":"N"},"description":{"nl":"D"},"country":"NL","accounts":[]})", false},
        {"byte-order mark", "\xEF\xBB\xBF" + base, false},
        {"second value after the first", base + " {}", false},
        {"trailing white space", base + " \n", true},
        {"array form", R"(["1.0","x",["N",null,null,null],{"nl":"D"},null,"NL",null,[],[],[],[],null])", true},
        {"short array", R"(["1.0","x",{"nl":"N"}])", false},
        {"accounts given twice", doc("x", R"(,"accounts":[])"), false},
    };
    for (const auto& c : cases) {
        // The error's text is added to the message only when reading failed, as there is no error
        // to ask otherwise.
        auto parsed = parse_template(c.text);
        EXPECT_EQ(parsed.has_value(), c.readable) << c.name << (parsed ? "" : ": " + parsed.error().to_string());
    }

    auto shorter = parse_template(R"(["1.0","x",{"nl":"N"}])");
    ASSERT_FALSE(shorter);
    // The reader names the number of elements it wants, so this text changes when a field is added
    // to Template.
    EXPECT_NE(shorter.error().message.find("struct Template with 12 elements"), std::string::npos)
        << shorter.error().message;
    auto bad = parse_template("{\"id\": ");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("line 1 column"), std::string::npos);

    // Values are plain texts to the reader; ids keep their zeros; duplicates are both read.
    auto odd = parse_template(R"({"schema_version":"9","id":"x","name":{"nl":"N"},"description":{"nl":"D"},"country":"nl",)"
                              R"("accounts":[{"id":"02000","description":{"nl":"A"},"account_type":"Asset"},)"
                              R"({"id":"02000","description":{"nl":"B","en":"b"},"account_type":"Balance","default_vat_code":null}],)"
                              R"("journals":[{"id":"X","description":"x","journal_type":"Daybook"}]})");
    // Schema version, country, account type and journal type are not checked against known values
    // at this stage, so whoever uses a parsed template cannot assume them valid.
    ASSERT_TRUE(odd) << odd.error().to_string();
    ASSERT_EQ(odd->accounts.size(), 2U);
    EXPECT_EQ(odd->accounts[0].id, "02000");
    EXPECT_EQ(odd->accounts[0].account_type, "Asset");
    // A null VAT code reads the same as an absent one.
    EXPECT_FALSE(odd->accounts[1].default_vat_code);
    EXPECT_EQ(odd->journals[0].journal_type, "Daybook");
}

TEST(CoaTemplateFormat, WritingKeepsDeclarationOrderAndLeavesAbsentValuesOut) {
    auto t = parse_template(doc("x", R"(,"extends":null,"unknown":1)"));
    ASSERT_TRUE(t);
    // Absent optional values and unknown keys are left out, but empty lists are written: branches
    // and default_widgets appear although the source had neither.
    EXPECT_EQ(to_json(*t).dump(),
              R"({"schema_version":"1.0","id":"x","name":{"nl":"N"},"description":{"nl":"D"},"country":"NL",)"
              R"("branches":[],"accounts":[{"id":"1000","description":{"nl":"Kas"},"account_type":"Balance"}],)"
              R"("journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}],"default_widgets":[]})");
    // The summary differs from the full form: an absent icon or year is written as null, and
    // accounts and journals are given as counts.
    EXPECT_EQ(template_summary_json(*t).dump(),
              R"({"id":"x","name":{"nl":"N"},"description":{"nl":"D"},"icon":null,"country":"NL",)"
              R"("tax_year_min":null,"branches":[],"account_count":1,"journal_count":1})");

    auto full = parse_template(doc("x", R"(,"icon":"i","tax_year_min":2024,"extends":"y","default_widgets":["w"])"));
    ASSERT_TRUE(full);
    // French is set before English and the category before the VAT code, so the expected text
    // below shows that the order of writing does not follow the order of assignment.
    full->accounts[0].description.fr = "Caisse";
    full->accounts[0].description.en = "Cash";
    full->accounts[0].category = "C";
    full->accounts[0].default_vat_code = "21in";
    const auto written = to_json(*full);
    std::vector<std::string> keys;
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "name", "description", "icon", "country",
                                              "tax_year_min", "branches", "accounts", "journals", "default_widgets",
                                              "extends"}));
    EXPECT_EQ(written["accounts"][0].dump(),
              R"({"id":"1000","description":{"nl":"Kas","en":"Cash","fr":"Caisse"},"account_type":"Balance",)"
              R"("default_vat_code":"21in","category":"C"})");

    // The last value is absent and so leaves no key in the result.
    ApplyResult r{1, 2, 3, 4, {"stats"}, std::nullopt};
    EXPECT_EQ(to_json(r).dump(),
              R"({"accounts_created":1,"accounts_skipped_existing":2,"journals_created":3,"journals_skipped_existing":4,"default_widgets":["stats"]})");
}

TEST(CoaTemplateCatalogue, BuiltInSetHoldsTenTemplatesWithTheirShapes) {
    std::vector<std::string> names;
    // Eleven files are built in but ten templates come out of them: schema.json is listed here and
    // is not loaded as a template.
    for (const auto& f : builtin_template_files()) names.emplace_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"algemeen.json", "bouw.json", "creatief.json", "detailhandel.json",
                                               "groothandel.json", "horeca.json", "schema.json", "transport.json",
                                               "verhuur.json", "zorg.json", "zzp-dienst.json"}));

    // The shape of one template; `accounts` counts all accounts, the balance accounts among them.
    struct Expected {
        std::string id;
        std::size_t accounts;
        std::size_t balance_accounts;
        std::size_t journals;
    };
    const std::vector<Expected> expected = {
        {"algemeen", 47, 22, 4},  {"bouw", 46, 24, 4},      {"creatief", 40, 17, 4}, {"detailhandel", 45, 23, 5},
        {"groothandel", 56, 27, 4}, {"horeca", 49, 24, 5}, {"transport", 42, 16, 4}, {"verhuur", 40, 22, 4},
        {"zorg", 36, 13, 4},      {"zzp-dienst", 39, 17, 4},
    };
    const auto list = load_coa_templates(std::nullopt);
    // The loop below indexes `expected` by position in `list`, so a difference in size has to stop
    // the test first. Both are sorted by id.
    ASSERT_EQ(list.size(), expected.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Template& t = list[i];
        const Expected& e = expected[i];
        EXPECT_EQ(t.id, e.id);
        EXPECT_EQ(t.accounts.size(), e.accounts) << t.id;
        EXPECT_EQ(t.journals.size(), e.journals) << t.id;
        EXPECT_EQ(t.schema_version, "1.0");
        EXPECT_EQ(t.country, "NL");
        EXPECT_EQ(t.tax_year_min, 2024);
        EXPECT_FALSE(t.extends);
        EXPECT_TRUE(t.icon && !t.icon->empty()) << t.id;
        EXPECT_TRUE(t.name.en && t.name.de && t.name.fr) << t.id;
        EXPECT_TRUE(t.description.en && !t.description.de && !t.description.fr) << t.id;
        total += t.accounts.size();

        std::size_t balance = 0;
        std::set<std::string> ids;
        // Becomes true at the first profit-and-loss account; a balance account found after that
        // breaks the order.
        bool profit_loss_seen = false;
        for (const auto& a : t.accounts) {
            ids.insert(a.id);
            // Ids are texts of five characters, so leading zeros as in "02000" count.
            EXPECT_EQ(a.id.size(), 5U) << t.id << " " << a.id;
            EXPECT_FALSE(a.rgs_code);
            EXPECT_TRUE(a.category);
            EXPECT_TRUE(!a.description.en && !a.description.de && !a.description.fr);
            if (a.account_type == "Balance") {
                ++balance;
                EXPECT_FALSE(profit_loss_seen) << t.id << ": balance accounts come first";
                EXPECT_FALSE(a.default_vat_code);
            } else {
                EXPECT_EQ(a.account_type, "ProfitLoss");
                profit_loss_seen = true;
            }
        }
        EXPECT_EQ(balance, e.balance_accounts) << t.id;
        // The set drops repeated ids, so the sizes are equal only when no id occurs twice.
        EXPECT_EQ(ids.size(), t.accounts.size()) << t.id << ": account ids are unique";
    }
    EXPECT_EQ(total, 440U);

    // Every profit-and-loss account names its VAT code, as a code or as null.
    for (const auto& f : builtin_template_files()) {
        if (f.name == "schema.json") continue;
        // The raw JSON is needed because a parsed template no longer tells a null VAT code from a
        // missing one. The same goes for `extends`, which must be present and null.
        const auto raw = nlohmann::json::parse(f.contents);
        for (const auto& a : raw["accounts"]) {
            EXPECT_EQ(a.contains("default_vat_code"), a["account_type"] == "ProfitLoss") << f.name << " " << a["id"];
        }
        EXPECT_TRUE(raw.contains("extends") && raw["extends"].is_null()) << f.name;
    }

    const auto algemeen = find_coa_template(std::nullopt, "algemeen");
    ASSERT_TRUE(algemeen);
    EXPECT_EQ(algemeen->accounts[0].id, "02000");
    EXPECT_EQ(algemeen->accounts[0].description.nl, "Inventaris");
    // Index 29 lies past the 22 balance accounts, so this is a profit-and-loss account, here one
    // whose VAT code is null.
    EXPECT_EQ(algemeen->accounts[29].id, "44200");
    EXPECT_FALSE(algemeen->accounts[29].default_vat_code);
    EXPECT_EQ(algemeen->default_widgets.back(), "shortcuts");
    EXPECT_EQ(find_coa_template(std::nullopt, "detailhandel")->journals[2].description, "Kas / Kassa");
    // The icon is two code points; the second, U+FE0F, asks for display as an emoji and has to
    // survive reading.
    EXPECT_EQ(*find_coa_template(std::nullopt, "verhuur")->icon, "\U0001F3D8\uFE0F");

    // Two healthcare descriptions carry a soft hyphen (U+00AD) where a line may break.
    const auto zorg = find_coa_template(std::nullopt, "zorg");
    ASSERT_TRUE(zorg);
    // Keyed by id, so the checks below do not depend on the position of an account in the
    // template.
    std::map<std::string, std::string> descriptions;
    for (const auto& a : zorg->accounts) descriptions[a.id] = a.description.nl;
    EXPECT_EQ(descriptions["45700"], "Beroeps\u00ADregistratie (BIG / kwaliteitsregister)");
    EXPECT_EQ(descriptions["80020"], "No-show / verzuim\u00ADtarief");
}

TEST(CoaTemplateCatalogue, LocalFolderReplacesAndAddsByIdAndSkipsWhatItCannotRead) {
    TempFolder folder;
    auto local_algemeen = parse_template(doc("algemeen"));
    // The id inside the document decides what is replaced, not the name of the file.
    folder.write("mijn-algemeen.json", doc("algemeen"));
    folder.write("bouw-2.json", doc("bouw-2"));
    folder.write("bakkerij.json", doc("bakkerij"));
    // The extension is matched with its case, so this file is passed over.
    folder.write("notes.JSON", doc("notes-upper"));
    folder.write("notes.txt", doc("notes-text"));
    // For std::filesystem a name that is only ".json" has no extension.
    folder.write(".json", doc("hidden"));
    // The first 40 bytes end in the middle of the object, so this is not complete JSON.
    folder.write("broken.json", doc("broken").substr(0, 40));
    // The byte E9 followed by a quote is not valid UTF-8.
    folder.write("latin1.json", doc("latin\xE9"));
    folder.write("bom.json", "\xEF\xBB\xBF" + doc("bom"));
    folder.write("schema.json", "{}");
    // A folder with a fitting name must not be taken for a document, and the file in `sub` shows
    // that the search does not go into subfolders.
    fs::create_directories(folder.path() / "extra.json");
    fs::create_directories(folder.path() / "sub");
    folder.write("sub/deep.json", doc("deep"));

    const auto list = load_coa_templates(folder.path());
    // Ten built-in ids plus bakkerij and bouw-2, sorted together by id. The local algemeen takes
    // the place of the built-in one and adds no entry.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"algemeen", "bakkerij", "bouw", "bouw-2", "creatief",
                                                      "detailhandel", "groothandel", "horeca", "transport", "verhuur",
                                                      "zorg", "zzp-dienst"}));
    const auto found = find_coa_template(folder.path(), "algemeen");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->accounts.size(), 1U);  // the local document replaced the built-in one

    // Where each entry comes from: a local document that replaces a built-in one is local.
    for (const auto& [id, origin] : std::vector<std::pair<std::string, TemplateOrigin>>{
             {"algemeen", TemplateOrigin::LocalFolder},
             {"bakkerij", TemplateOrigin::LocalFolder},
             {"bouw", TemplateOrigin::BuiltIn},
             {"zzp-dienst", TemplateOrigin::BuiltIn}}) {
        const auto entry = find_coa_template_entry(folder.path(), id);
        ASSERT_TRUE(entry) << id;
        EXPECT_EQ(entry->tpl.id, id);
        EXPECT_EQ(entry->origin, origin) << id;
    }
    EXPECT_EQ(find_coa_template_entry(std::nullopt, "algemeen")->origin, TemplateOrigin::BuiltIn);
    EXPECT_FALSE(find_coa_template_entry(folder.path(), "Algemeen"));

    // Ids must match exactly: no folding of case, no trimming of blanks. "schema" names a file and
    // not a template.
    for (const std::string id : {"Algemeen", "algemeen ", "schema", ""}) {
        EXPECT_FALSE(find_coa_template(folder.path(), id)) << '"' << id << '"';
    }

    // A missing folder and a folder path naming a plain file give the built-ins only.
    EXPECT_EQ(load_coa_templates(folder.path() / "missing").size(), 10U);
    EXPECT_EQ(load_coa_templates(folder.path() / "notes.txt").size(), 10U);
}

TEST(CoaTemplateCatalogue, LocalFolderSitsBesideTheDatabaseFile) {
    // The "sqlite:" prefix may be missing, and the file's name is replaced by "templates". A
    // relative path stays relative, so v.db gives plain "templates". Where no file name is left
    // there is no folder.
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {"sqlite:./data/vorandel.db", fs::path("./data/templates")},
        {"sqlite:/srv/books/v.db", fs::path("/srv/books/templates")},
        {"sqlite:v.db", fs::path("templates")},
        {"/var/lib/x.db", fs::path("/var/lib/templates")},
        {"sqlite:", std::nullopt},
        {"sqlite:/", std::nullopt},
    };
    for (const auto& [url, folder] : cases) EXPECT_EQ(coa_templates_dir_for(url), folder) << url;
}
