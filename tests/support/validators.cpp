// Runs the validators as child processes (argument vector, no shell) in a folder of their
// own, and reads what they report.

#include "validators.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

// Each check writes its input into a scratch folder, starts an outside tool on it through run, and
// turns the exit status and the two captured streams into text or words. For the problem functions
// an empty string means a pass, so each way of failing has to leave some text behind. UBL invoices
// are split into two groups by the rules they fall under, and their findings return to the
// original positions through the number in each file name. Compiled rules outlive the scratch
// folders in one build folder, which test processes share under a file lock.
extern char** environ;

namespace vorandel::test_support {

namespace {

namespace fs = std::filesystem;

// The shared folder beside the source tree, or the one VORANDEL_SHARED_DIR names (a
// checkout elsewhere, such as a second work tree).
const fs::path& shared_folder() {
    // Worked out on the first call and kept, so changing the variable later in the same process
    // has no effect.
    static const fs::path folder = [] {
        const char* given = std::getenv("VORANDEL_SHARED_DIR");
        // An empty variable counts as unset. With the source tree at /work/app the fallback is
        // /work/shared.
        return given != nullptr && *given != '\0' ? fs::path(given) : fs::path(VORANDEL_SOURCE_DIR).parent_path() / "shared";
    }();
    return folder;
}

// A folder of its own below the system's temporary folder, removed with its contents.
class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and path_ takes it only after the folder exists.
        std::string pattern = (fs::temp_directory_path() / "vorandel-validate-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Gives the bytes unchanged; a file that can't be opened reads as an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run {
    int status = -1;  // exit status, or -1 when the program could not run
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs `args` with extra environment entries, standard output and error into files of `dir`.
Run run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const fs::path& dir) {
    Run result;
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads standard input meets end of file at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files, unlike pipes, need no draining while the child runs, so long output can't block it
    // before waitpid returns.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers borrow the strings of `args`, which must stay unchanged until the spawn call
    // returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    // Pointers are taken only once env_text is complete: growing the vector moves its strings, and
    // a short string keeps its characters inside itself.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // A name without a slash, such as xmllint, is looked up in PATH; a path with one is used as
    // given. The call returns an error number.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.errors = std::string("cannot start ") + args[0];
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means waiting again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    // The exit code is meaningful only after a normal exit; a child ended by a signal gets -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = read_file(out);
    result.errors = read_file(err);
    return result;
}

}  // namespace

std::string xaf_schema_problems(const std::string& xml) {
    Scratch scratch;
    const fs::path file = scratch.path() / "audit.xaf";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool opens it.
    std::ofstream(file, std::ios::binary) << xml;
    const fs::path schema = shared_folder() / "schemas/xaf/XmlAuditfileFinancieel3.2.xsd";
    const Run r = run({"xmllint", "--noout", "--nonet", "--schema", schema.string(), file.string()}, {}, scratch.path());
    if (r.status == 0) return "";
    // A silent failure still needs text, because passes_xaf_schema takes an empty string as a
    // pass.
    return r.errors.empty() ? "xmllint failed without a message (status " + std::to_string(r.status) + ")" : r.errors;
}

::testing::AssertionResult passes_xaf_schema(const std::string& xml) {
    const std::string problems = xaf_schema_problems(xml);
    if (problems.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the audit file fails the XAF 3.2 schema:\n" << problems;
}

namespace {

// Whether the invoice declares the Dutch customisation, whose receivers apply the SI-UBL
// 2.0 rules.
bool declares_nlcius(const std::string& invoice) {
    // The match is on exact text: another prefix, or a space inside the element, puts the invoice
    // in the group without the Dutch rules.
    return invoice.find("<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:fdc:nen.nl:nlcius:v1.0"
                        "</cbc:CustomizationID>") != std::string::npos;
}

// Whether a compiled set of third-layer rules is in the validator's folder.
bool has_compiled_rules(const fs::path& work) {
    std::error_code ec;
    // With the error_code form a folder that can't be read yields no entries, and so the answer
    // false.
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("peppol-") && name.ends_with(".xslt")) return true;
    }
    return false;
}

// One validator run over the invoices at `indexes`, the findings added to `problems`. The
// SI-UBL rules are compiled once and kept in the build folder for later runs.
void validate_ubl(const std::vector<std::string>& invoices, const std::vector<std::size_t>& indexes, bool dutch_rules,
                  std::vector<std::string>& problems) {
    if (indexes.empty()) return;
    Scratch scratch;
    std::vector<std::string> args = {(shared_folder() / "validators/ubl/validate-ubl").string(), "--json"};
    if (!dutch_rules) args.emplace_back("--no-peppol");
    for (const std::size_t i : indexes) {
        // The index in the name is the link back to the invoice: index 3 becomes invoice-3.xml.
        const fs::path file = scratch.path() / ("invoice-" + std::to_string(i) + ".xml");
        std::ofstream(file, std::ios::binary) << invoices[i];
        args.push_back(file.string());
    }
    const fs::path work = fs::path(VORANDEL_BINARY_DIR) / "validate-ubl";
    std::error_code ec;
    fs::create_directories(work, ec);
    std::vector<std::string> env = {"VALIDATE_UBL_BUILD_DIR=" + work.string()};
    if (dutch_rules) {
        // The Dutch rules take the validator's peppol slot, which is why that name turns up in the
        // cached files and in the report.
        env.push_back("VALIDATE_UBL_PEPPOL=" +
                      (shared_folder() / "validators/ubl/si-ubl-2.0.3.12/si-ubl-2.0.sch").string());
    }
    // Test processes running side by side compile the rules once: the first holds a lock
    // on the folder until its run has cached them.
    int lock = -1;
    // Once compiled rules are present no lock is taken, so later runs can overlap.
    if (dutch_rules && !has_compiled_rules(work)) {
        // An flock lock lasts while any copy of the descriptor is open; O_CLOEXEC keeps the
        // validator from holding one.
        lock = open((work / "compile.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock >= 0) flock(lock, LOCK_EX);
    }
    const Run r = run(args, env, scratch.path());
    if (lock >= 0) close(lock);
    // With exceptions off, text that isn't JSON gives a discarded value, tested below.
    const auto report = nlohmann::json::parse(r.output, nullptr, false);
    // Status 0 and 1 both go on to the report, which decides the outcome. A Dutch run must also
    // report that the third layer was applied, or its invoices would seem to pass rules they never
    // met.
    if (r.status < 0 || r.status > 1 || report.is_discarded() || !report.contains("files") ||
        (dutch_rules && !report.value("peppol", false))) {
        for (const std::size_t i : indexes) {
            problems[i] = "the validator did not run (status " + std::to_string(r.status) + "): " + r.errors;
        }
        return;
    }
    for (const auto& f : report["files"]) {
        const std::string name = fs::path(f.value("file", "")).filename().string();
        // The prefix has 8 characters and the extension 4, 12 together: "invoice-17.xml" has 14,
        // so 2 characters from position 8 give 17.
        const std::size_t index = std::stoul(name.substr(8, name.size() - 12));  // invoice-<i>.xml
        if (index >= problems.size()) continue;
        for (const auto& v : f.value("violations", nlohmann::json::array())) {
            // Findings with another flag, or none, are dropped and don't fail the invoice.
            if (v.value("flag", "") != "fatal") continue;
            const std::string layer = v.value("layer", "");
            problems[index] += v.value("id", "") + " [" + (layer == "peppol" ? std::string("si-ubl") : layer) + "] " +
                               v.value("message", "") + " @ " + v.value("location", "") + "\n";
        }
    }
}

}  // namespace

std::vector<std::string> ubl_invoice_problems(const std::vector<std::string>& invoices) {
    // One slot per invoice has to exist beforehand, since validate_ubl writes by index.
    std::vector<std::string> problems(invoices.size());
    std::vector<std::size_t> dutch;
    std::vector<std::size_t> other;
    // Each index lands in exactly one group, so the two runs never write to the same slot.
    for (std::size_t i = 0; i < invoices.size(); ++i) (declares_nlcius(invoices[i]) ? dutch : other).push_back(i);
    validate_ubl(invoices, dutch, true, problems);
    validate_ubl(invoices, other, false, problems);
    return problems;
}

::testing::AssertionResult pass_ubl_validation(const std::vector<std::string>& invoices) {
    const auto problems = ubl_invoice_problems(invoices);
    bool ok = true;
    std::ostringstream report;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (problems[i].empty()) continue;
        ok = false;
        report << "invoice " << i << " fails validation:\n" << problems[i] << invoices[i] << "\n";
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report.str();
}

std::string pdf_text(const std::string& pdf) {
    Scratch scratch;
    const fs::path file = scratch.path() / "document.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    // The final "-" sends the text to standard output, where run captures it.
    const Run r = run({"pdftotext", "-layout", file.string(), "-"}, {}, scratch.path());
    return r.status == 0 ? r.output : "<pdftotext failed>";
}

namespace {

// The value of attribute `name` in an element's text ("" when absent).
std::string attribute(std::string_view element, std::string_view name) {
    // The leading space and the `="` make the whole name match: "width" doesn't find
    // page-width="5".
    const std::string key = " " + std::string(name) + "=\"";
    const auto at = element.find(key);
    if (at == std::string_view::npos) return {};
    const auto start = at + key.size();
    return std::string(element.substr(start, element.find('"', start) - start));
}

std::string unescape_xml(std::string_view text) {
    static const std::vector<std::pair<std::string_view, char>> kEntities = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                // Moving past the entity means its replacement is never read again: "&amp;lt;"
                // becomes "&lt;", not "<".
                i += entity.size();
                replaced = true;
                break;
            }
        }
        // An ampersand that starts no listed entity is copied like an ordinary character.
        if (!replaced) out += text[i++];
    }
    return out;
}

}  // namespace

std::vector<PdfWord> pdf_words(const std::string& pdf) {
    Scratch scratch;
    const fs::path file = scratch.path() / "document.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    const Run r = run({"pdftotext", "-bbox", file.string(), "-"}, {}, scratch.path());
    std::vector<PdfWord> words;
    if (r.status != 0) return words;
    int page = 0;
    double width = 0;
    double height = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // The number and size kept here apply to each word line until the next page line.
        if (line.find("<page ") != std::string::npos) {
            ++page;
            width = std::stod(attribute(line, "width"));
            height = std::stod(attribute(line, "height"));
            continue;
        }
        const auto open = line.find("<word ");
        if (open == std::string::npos) continue;
        // The search for '>' starts at the word tag, so the text begins right after its
        // attributes: <word xMin="10.5" ...>Total</word> gives "Total".
        const auto text_start = line.find('>', open) + 1;
        const auto text_end = line.find("</word>", text_start);
        // The values follow the field order of PdfWord, both minimums before both maximums.
        PdfWord w{page, width, height, std::stod(attribute(line, "xMin")), std::stod(attribute(line, "yMin")),
                  std::stod(attribute(line, "xMax")), std::stod(attribute(line, "yMax")),
                  unescape_xml(std::string_view(line).substr(text_start, text_end - text_start))};
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace vorandel::test_support
