// Runs a fuzz target (LLVMFuzzerTestOneInput) where libFuzzer is not available, as with
// g++: every input of the seed corpus once, then random mutations of those inputs until
// the time given is spent.
//
//   fuzz_<name> [-max_total_time=S] [-seed=N] [-max_len=N] [-timeout=S] [-runs=N]
//               [-artifact_prefix=P] <corpus file or folder>...
//
// -max_total_time and -runs bound the mutations (seconds, inputs); -max_len is the
// largest input a mutation makes, -timeout the seconds one input may take.
//
// A seed file whose name ends in ".gen" is a recipe: its text with every "{{N*K:piece}}"
// replaced by the K bytes of the piece repeated N times, so that large seeds (deep
// nesting, huge dimensions) need not be kept in the tree.
//
// An input that crashes the target (a sanitizer report, a signal) or runs longer than the
// time-out is written to <artifact_prefix>crash-<hash> or timeout-<hash>; the program then
// ends with a failure status. Without a failure it ends with status 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

struct Options {
    double max_total_time = 0;
    std::uint64_t seed = 0;
    bool seed_given = false;
    std::size_t max_len = 64 * 1024;
    unsigned timeout = 120;
    std::uint64_t runs = 0;  // 0: no cap on the number of mutated inputs
    std::string artifact_prefix = "./";
    std::vector<std::string> paths;
};

// The input being run, for the crash and time-out handlers.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
std::string g_artifact_prefix = "./";

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

// Writes the current input with plain system calls (also called from a signal handler).
void write_artifact(const char* kind) {
    if (g_data == nullptr) return;
    char name[4096];
    const int n = std::snprintf(name, sizeof name, "%s%s-%016llx", g_artifact_prefix.c_str(), kind,
                                static_cast<unsigned long long>(fnv1a(g_data, g_size)));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof name) return;
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < g_size) {
        const ssize_t w = ::write(fd, g_data + done, g_size - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    const char* lead = "\n== fuzz driver: input written to ";
    (void)!::write(2, lead, std::strlen(lead));
    (void)!::write(2, name, static_cast<std::size_t>(n));
    (void)!::write(2, "\n", 1);
}

void on_sanitizer_death() { write_artifact("crash"); }

void on_signal(int sig) {
    write_artifact("crash");
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_alarm(int) {
    write_artifact("timeout");
    const char* text = "== fuzz driver: an input ran longer than the time-out\n";
    (void)!::write(2, text, std::strlen(text));
    ::_exit(70);
}

bool parse_flag(std::string_view arg, std::string_view name, std::string& value) {
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
    value = std::string(arg.substr(name.size() + 1));
    return true;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        std::string v;
        if (parse_flag(arg, "-max_total_time", v)) {
            o.max_total_time = std::stod(v);
        } else if (parse_flag(arg, "-seed", v)) {
            o.seed = std::stoull(v);
            o.seed_given = true;
        } else if (parse_flag(arg, "-max_len", v)) {
            o.max_len = std::stoull(v);
        } else if (parse_flag(arg, "-timeout", v)) {
            o.timeout = static_cast<unsigned>(std::stoul(v));
        } else if (parse_flag(arg, "-runs", v)) {
            o.runs = std::stoull(v);
        } else if (parse_flag(arg, "-artifact_prefix", v)) {
            o.artifact_prefix = v;
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "fuzz driver: unknown option %s (ignored)\n", argv[i]);
        } else {
            o.paths.emplace_back(arg);
        }
    }
    return o;
}

// The text of a ".gen" recipe with its "{{N*K:piece}}" parts repeated out: the K bytes
// after the colon, N times. Text that is no such part stays as it is.
std::string expand_recipe(std::string_view recipe) {
    std::string out;
    std::size_t at = 0;
    for (auto open = recipe.find("{{"); open != std::string_view::npos; open = recipe.find("{{", at)) {
        const char* first = recipe.data() + open + 2;
        const char* last = recipe.data() + recipe.size();
        std::size_t count = 0;
        std::size_t length = 0;
        const auto n = std::from_chars(first, last, count);
        const auto k = n.ec == std::errc{} && n.ptr < last && *n.ptr == '*' ? std::from_chars(n.ptr + 1, last, length)
                                                                            : std::from_chars_result{n.ptr, std::errc::invalid_argument};
        const std::size_t piece_at = static_cast<std::size_t>(k.ptr - recipe.data()) + 1;
        if (k.ec != std::errc{} || k.ptr >= last || *k.ptr != ':' || piece_at + length + 2 > recipe.size() ||
            recipe.substr(piece_at + length, 2) != "}}") {
            out.append(recipe.substr(at, open + 2 - at));
            at = open + 2;
            continue;
        }
        out.append(recipe.substr(at, open - at));
        const std::string_view piece = recipe.substr(piece_at, length);
        out.reserve(out.size() + count * piece.size());
        for (std::size_t i = 0; i < count; ++i) out.append(piece);
        at = piece_at + length + 2;
    }
    out.append(recipe.substr(at));
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    if (path.extension() == ".gen") {
        // A recipe ends with the line break of its file; the input does not.
        if (bytes.ends_with('\n')) bytes.pop_back();
        return expand_recipe(bytes);
    }
    return bytes;
}

std::vector<std::string> load_corpus(const std::vector<std::string>& paths) {
    std::vector<std::filesystem::path> files;
    for (const auto& p : paths) {
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
        } else if (std::filesystem::is_regular_file(p)) {
            files.emplace_back(p);
        } else {
            std::fprintf(stderr, "fuzz driver: no such corpus file or folder: %s\n", p.c_str());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> corpus;
    for (const auto& f : files) corpus.push_back(read_file(f));
    return corpus;
}

// Runs one input from a buffer of exactly its size, so a read past its end is caught.
void run(const std::string& input, unsigned timeout) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
    std::memcpy(copy.get(), input.data(), input.size());
    g_data = copy.get();
    g_size = input.size();
    ::alarm(timeout);
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    ::alarm(0);
    g_data = nullptr;
    g_size = 0;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, const std::vector<std::string>& corpus, std::size_t max_len)
        : rng_(seed), corpus_(corpus), max_len_(max_len) {}

    std::string mutate(std::string input) {
        const int steps = 1 + static_cast<int>(below(4));
        for (int i = 0; i < steps; ++i) step(input);
        if (input.size() > max_len_) input.resize(max_len_);
        return input;
    }

private:
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void step(std::string& s) {
        static constexpr std::array<std::string_view, 16> kNumbers = {
            "0", "-1", "1", "255", "256", "65536", "2147483648", "4294967296", "1048577", "16385",
            "18446744073709551615", "99999999999999999999999", "1e400", "-0", "0.005", "NaN"};
        static constexpr std::array<char, 16> kBytes = {'\0', '\xff', '<', '>', '/', '"', '\'', '{',
                                                        '}', '[', ']', ':', ',', '&', '\n', '-'};
        switch (below(9)) {
            case 0:  // flip a bit
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1U << below(8));
                break;
            case 1:  // set a byte
                if (!s.empty()) {
                    s[below(s.size())] =
                        below(2) == 0 ? kBytes[below(kBytes.size())] : static_cast<char>(below(256));
                }
                break;
            case 2: {  // insert a few random bytes
                std::string bytes(1 + below(8), '\0');
                for (auto& b : bytes) b = static_cast<char>(below(256));
                s.insert(below(s.size() + 1), bytes);
                break;
            }
            case 3:  // erase a range
                if (!s.empty()) {
                    const std::size_t at = below(s.size());
                    s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 64)));
                }
                break;
            case 4:  // copy a range to another place
                if (!s.empty()) {
                    const std::size_t from = below(s.size());
                    const std::string piece = s.substr(from, 1 + below(64));
                    s.insert(below(s.size() + 1), piece);
                }
                break;
            case 5: {  // splice in a range of another input
                const std::string& other = corpus_[below(corpus_.size())];
                if (!other.empty()) {
                    const std::size_t from = below(other.size());
                    s.insert(below(s.size() + 1), other.substr(from, 1 + below(256)));
                }
                break;
            }
            case 6: {  // replace a run of digits by a number that tests a limit
                const std::size_t at = s.empty() ? 0 : below(s.size());
                std::size_t begin = s.find_first_of("0123456789", at);
                if (begin == std::string::npos) begin = s.find_first_of("0123456789");
                const auto number = kNumbers[below(kNumbers.size())];
                if (begin == std::string::npos) {
                    s.insert(at, number);
                } else {
                    std::size_t end = begin;
                    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
                    s.replace(begin, end - begin, number);
                }
                break;
            }
            case 7:  // repeat a short range many times (depth, counts)
                if (!s.empty()) {
                    const std::size_t from = below(s.size());
                    const std::string piece = s.substr(from, 1 + below(16));
                    const std::size_t times = 1 + below(std::max<std::size_t>(1, (max_len_ - std::min(max_len_, s.size())) /
                                                                                      piece.size() / 4 + 1));
                    std::string run;
                    for (std::size_t k = 0; k < std::min<std::size_t>(times, 4096); ++k) run += piece;
                    s.insert(from, run);
                }
                break;
            default:  // cut the end off
                if (!s.empty()) s.resize(below(s.size()));
                break;
        }
    }

    std::mt19937_64 rng_;
    const std::vector<std::string>& corpus_;
    std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    const Options options = parse_options(argc, argv);
    g_artifact_prefix = options.artifact_prefix;
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(on_sanitizer_death);
    } else {
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_signal);
    }
    ::signal(SIGALRM, on_alarm);

    std::vector<std::string> corpus = load_corpus(options.paths);
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& input : corpus) run(input, options.timeout);
    std::fprintf(stderr, "fuzz driver: %zu corpus inputs run\n", corpus.size());
    const auto started = std::chrono::steady_clock::now();  // the time given is for the mutations

    std::vector<std::string> small;
    for (const auto& input : corpus) {
        if (input.size() <= options.max_len) small.push_back(input);
    }
    if (small.empty()) small.emplace_back();
    const std::uint64_t seed =
        options.seed_given ? options.seed : static_cast<std::uint64_t>(started.time_since_epoch().count());
    Mutator mutator(seed, small, options.max_len);
    std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ULL);
    std::uint64_t mutated = 0;
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    // Mutations run for the time given, or for the number of runs given (within the time
    // when both are given).
    const auto more = [&] {
        const bool in_time = options.max_total_time > 0 && elapsed() < options.max_total_time;
        if (options.runs > 0) return mutated < options.runs && (options.max_total_time <= 0 || in_time);
        return in_time;
    };
    while (more()) {
        const std::string& base = small[std::uniform_int_distribution<std::size_t>(0, small.size() - 1)(pick)];
        run(mutator.mutate(base), options.timeout);
        ++mutated;
    }
    std::fprintf(stderr, "fuzz driver: %llu mutated inputs run in %.1f s (seed %llu), no failure\n",
                 static_cast<unsigned long long>(mutated), elapsed(), static_cast<unsigned long long>(seed));
    return 0;
}
