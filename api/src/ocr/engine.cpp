#include "vorandel/api/ocr/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// qpdf: plain std::shared_ptr in its interface.
#define POINTERHOLDER_TRANSITION 4
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <spdlog/spdlog.h>

#include "vorandel/api/ocr/ocr_service.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/temp_names.hpp"

extern char** environ;

namespace vorandel::api::ocr {
namespace {

constexpr std::chrono::milliseconds kRunLimit = std::chrono::seconds(120);
constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxCapture = 1024 * 1024;
constexpr std::size_t kMinTextLayerBytes = 40;
// One thread per run: at most two runs go at once, and the program's own thread pool
// spinning against a busy machine makes a page take minutes instead of seconds.
const std::vector<std::string> kProgramEnvironment = {"OMP_THREAD_LIMIT=1"};

// At most two program runs at once across the server.
std::counting_semaphore<2>& run_slots() {
    static std::counting_semaphore<2> slots(2);
    return slots;
}

struct SlotGuard {
    SlotGuard() { run_slots().acquire(); }
    ~SlotGuard() { run_slots().release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

// An OS error as the server reports I/O errors: "<description> (os error <n>)".
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "unknown status " + std::to_string(status);
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// "tesseract" or an absolute path to an existing regular file that may be executed.
bool usable_program(const std::string& program) {
    if (program == "tesseract") return true;
    if (program.empty() || program.front() != '/') return false;
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(program.c_str(), X_OK) == 0;
}

// A private folder (mode 0700) for one run, removed with everything in it, or at the
// next start when the process was killed (its name tells the process).
class RunFolder {
public:
    static std::expected<RunFolder, int> create() {
        std::string pattern =
            (storage::temp_folder() / storage::temp_name(storage::kOcrFolderPrefix, "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
        return RunFolder(pattern);
    }
    RunFolder(RunFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    explicit RunFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

std::string stamp() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(ns);
}

// Writes the bytes to a new file that must not exist yet and is no link.
int write_new_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return errno;
    return 0;
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// The PDF loaded by poppler (its complaints about broken files kept quiet); null when it
// cannot be read or is locked.
std::unique_ptr<poppler::document> load_pdf(const std::string& pdf) {
    static const bool quiet = [] {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (pdf.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    if (!doc || doc->is_locked()) return nullptr;
    return doc;
}

}  // namespace

std::expected<ProgramRun, int> run_program(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit, const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& own) {
            return own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '=';
        });
        if (!replaced) envp.push_back(*e);
    }
    for (const auto& own : environment) envp.push_back(const_cast<char*>(own.c_str()));
    envp.push_back(nullptr);
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        return std::unexpected(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The program leads a process group of its own, so whatever it starts in turn can be
    // ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // A bare name is looked up on the search path; an absolute path is used as it is.
    const int rc = program.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                       : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return std::unexpected(rc);
    }

    ProgramRun outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    int open_count = 2;
    char buffer[8192];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (sinks[k]->size() < kMaxCapture) sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // On time-out the whole group goes: the program and everything it started that
    // still runs in its group (a child that outlived it may be what held the pipes open).
    // The program is not reaped yet, so its group id cannot have been handed out again.
    if (outcome.timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!outcome.timed_out && !(WIFEXITED(status) || WIFSIGNALED(status))) {
        ::kill(-pid, SIGKILL);
    }
    outcome.status = status;
    return outcome;
}

std::string tesseract_program_or_default(std::string_view configured) {
    const std::string_view trimmed = trim_unicode_space(configured);
    return trimmed.empty() ? std::string("tesseract") : std::string(trimmed);
}

std::optional<ReceiptFileKind> receipt_file_kind(std::string_view b) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
    if (starts("%PDF-")) return ReceiptFileKind::Pdf;
    if (starts("\xFF\xD8\xFF")) return ReceiptFileKind::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return ReceiptFileKind::Png;
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ReceiptFileKind::Tiff;
    if (starts("RIFF") && starts("WEBP", 8)) return ReceiptFileKind::WebP;
    if (starts("GIF87a") || starts("GIF89a")) return ReceiptFileKind::Gif;
    // A bitmap: "BM", then at offset 14 the size of one of the known info headers.
    if (starts("BM") && b.size() >= 18) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
        const std::uint32_t header = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
        if (header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
            header == 124) {
            return ReceiptFileKind::Bmp;
        }
    }
    return std::nullopt;
}

std::string_view receipt_file_extension(ReceiptFileKind kind) {
    switch (kind) {
        case ReceiptFileKind::Jpeg: return "jpg";
        case ReceiptFileKind::Png: return "png";
        case ReceiptFileKind::Tiff: return "tif";
        case ReceiptFileKind::WebP: return "webp";
        case ReceiptFileKind::Gif: return "gif";
        case ReceiptFileKind::Bmp: return "bmp";
        case ReceiptFileKind::Pdf: return "pdf";
    }
    return "bin";
}

std::expected<std::string, std::string> probe_tesseract_version(const std::string& program) {
    if (!usable_program(program)) {
        return std::unexpected("cannot run tesseract at " + program + ": not an executable file");
    }
    ProgramRun outcome;
    {
        SlotGuard slot;
        auto ran = run_program(program, {"--version"}, kProbeLimit);
        if (!ran) return std::unexpected("cannot run tesseract at " + program + ": " + os_error(ran.error()));
        outcome = std::move(*ran);
    }
    const std::string joined = (is_valid_utf8(outcome.out) ? outcome.out : std::string()) +
                               (is_valid_utf8(outcome.err) ? outcome.err : std::string());
    std::string_view first = joined;
    if (const std::size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    first = trim_unicode_space(first);
    if (first.empty()) return std::unexpected(std::string("tesseract returned no version banner"));
    return std::string(first);
}

namespace {

// What a failed run is reported as: the start failed (prefix and the OS error), the time
// limit ended it, or it exited with a failure (prefix, status and its error output).
struct RunFailures {
    std::string_view launch;
    std::string_view timed_out;
    std::string_view exited;
};

// One run in a run slot that must end in success.
std::expected<ProgramRun, std::string> run_to_success(const std::string& program, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& environment,
                                                      const RunFailures& failures) {
    ProgramRun outcome;
    {
        SlotGuard slot;
        auto ran = run_program(program, args, kRunLimit, environment);
        if (!ran) return std::unexpected(std::string(failures.launch) + os_error(ran.error()));
        outcome = std::move(*ran);
    }
    if (outcome.timed_out) return std::unexpected(std::string(failures.timed_out));
    if (!exited_successfully(outcome.status)) {
        return std::unexpected(std::string(failures.exited) + exit_status_text(outcome.status) + ": " +
                               to_valid_utf8(outcome.err));
    }
    return outcome;
}

// Reads one image file of ours (in a private run folder) with the program.
std::expected<std::string, std::string> tesseract_file(const std::string& program, const std::string& input,
                                                       const std::string& output_base, const std::string& languages) {
    const std::string langs = is_blank(languages) ? std::string("eng") : languages;
    auto ran = run_to_success(program, {input, output_base, "-l", langs}, kProgramEnvironment,
                              {"tesseract failed to launch: ", "tesseract timed out after 120 s", "tesseract exited with "});
    if (!ran) return std::unexpected(std::move(ran.error()));
    const std::string text_file = output_base + ".txt";
    const int fd = ::open(text_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read tesseract output: " + os_error(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected("cannot read tesseract output: " + os_error(e));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) {
        return std::unexpected(std::string("cannot read tesseract output: stream did not contain valid UTF-8"));
    }
    return text;
}

// The page number of a file pdftoppm wrote ("page-07.png" gives 7), or none.
std::optional<int> rendered_page_number(const std::string& name) {
    if (!name.starts_with("page-") || !name.ends_with(".png")) return std::nullopt;
    const std::string digits = name.substr(5, name.size() - 9);
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(digits);
}

int pdf_page_count(const std::string& pdf) {
    try {
        const auto doc = load_pdf(pdf);
        return doc ? doc->pages() : -1;
    } catch (...) {
        return -1;
    }
}

constexpr std::string_view kPageBreak = "\n\n--- page break ---\n\n";

}  // namespace

std::expected<std::string, std::string> run_tesseract(const std::string& program, const std::string& bytes,
                                                      ReceiptFileKind kind, const std::string& languages) {
    if (kind == ReceiptFileKind::Pdf) return std::unexpected(std::string(kNotImageOrPdf));
    if (!usable_program(program)) {
        return std::unexpected("tesseract failed to launch: " + program + " is not an executable file");
    }
    auto folder = RunFolder::create();
    if (!folder) return std::unexpected("cannot write temp file: " + os_error(folder.error()));
    const std::string name = "vorandel-ocr-" + stamp();
    const std::string input = folder->path() + "/" + name + "." + std::string(receipt_file_extension(kind));
    if (const int e = write_new_file(input, bytes); e != 0) {
        return std::unexpected("cannot write temp file: " + os_error(e));
    }
    return tesseract_file(program, input, folder->path() + "/" + name + "-out", languages);
}

std::expected<std::string, std::string> run_tesseract_on_pdf(const std::string& program, const std::string& pdf,
                                                             const std::string& languages) {
    if (!usable_program(program)) {
        return std::unexpected("tesseract failed to launch: " + program + " is not an executable file");
    }
    const int pages = pdf_page_count(pdf);
    if (pages <= 0) return std::unexpected(std::string("cannot read the PDF"));
    if (pages > kMaxPdfPages) {
        return std::unexpected("the PDF has " + std::to_string(pages) + " pages; at most " +
                               std::to_string(kMaxPdfPages) + " are read");
    }
    auto folder = RunFolder::create();
    if (!folder) return std::unexpected("cannot write temp file: " + os_error(folder.error()));
    const std::string input = folder->path() + "/receipt.pdf";
    if (const int e = write_new_file(input, pdf); e != 0) return std::unexpected("cannot write temp file: " + os_error(e));
    auto rendered = run_to_success("pdftoppm", {"-r", "300", "-gray", "-png", input, folder->path() + "/page"}, {},
                                   {"cannot render the PDF: ", "cannot render the PDF: timed out after 120 s",
                                    "cannot render the PDF: "});
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    std::vector<std::pair<int, std::string>> images;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder->path(), ec)) {
        if (auto n = rendered_page_number(entry.path().filename().string())) images.emplace_back(*n, entry.path().string());
    }
    std::sort(images.begin(), images.end());
    if (images.empty()) return std::unexpected(std::string("cannot render the PDF: no pages"));
    std::string text;
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto page = tesseract_file(program, images[i].second, folder->path() + "/page-text-" + std::to_string(i), languages);
        if (!page) return page;
        if (i > 0) text += kPageBreak;
        text += *page;
    }
    return text;
}

std::expected<std::string, std::string> run_tesseract_on_upload(const std::string& program, const std::string& bytes,
                                                                ReceiptFileKind kind, const std::string& languages) {
    if (kind == ReceiptFileKind::Pdf) return run_tesseract_on_pdf(program, bytes, languages);
    return run_tesseract(program, bytes, kind, languages);
}

std::expected<std::vector<std::string>, std::string> extract_pdf_jpeg_images(const std::string& pdf) {
    try {
        QPDF doc;
        doc.setSuppressWarnings(true);
        doc.processMemoryFile("receipt.pdf", pdf.data(), pdf.size());
        std::vector<QPDFObjectHandle> objects = doc.getAllObjects();
        std::stable_sort(objects.begin(), objects.end(), [](QPDFObjectHandle a, QPDFObjectHandle b) {
            return a.getObjGen() < b.getObjGen();
        });
        std::vector<std::string> images;
        for (auto& object : objects) {
            if (!object.isStream()) continue;
            QPDFObjectHandle dict = object.getDict();
            // Values as stored: an indirect reference is not followed.
            QPDFObjectHandle subtype = dict.getKey("/Subtype");
            if (subtype.isIndirect() || !subtype.isName() || subtype.getName() != "/Image") continue;
            QPDFObjectHandle filter = dict.getKey("/Filter");
            if (filter.isIndirect()) continue;
            bool dct = false;
            if (filter.isName()) {
                dct = filter.getName() == "/DCTDecode";
            } else if (filter.isArray()) {
                for (int i = 0; i < filter.getArrayNItems() && !dct; ++i) {
                    QPDFObjectHandle item = filter.getArrayItem(i);
                    dct = !item.isIndirect() && item.isName() && item.getName() == "/DCTDecode";
                }
            }
            if (!dct) continue;
            auto raw = object.getRawStreamData();
            if (!raw || raw->getSize() == 0) continue;
            images.emplace_back(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        }
        return images;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::vector<PageImage> name_pdf_page_images(std::vector<std::string> images) {
    std::vector<PageImage> pages;
    pages.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        pages.push_back(PageImage{"page-" + std::to_string(i + 1) + ".jpg", std::move(images[i])});
    }
    return pages;
}

std::string pdf_text_layer(const std::string& pdf) {
    try {
        const auto doc = load_pdf(pdf);
        if (!doc) return {};
        std::string text;
        for (int i = 0; i < doc->pages(); ++i) {
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            if (!page) continue;
            const poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
            if (!text.empty()) text += '\n';
            text.append(bytes.begin(), bytes.end());
        }
        return text;
    } catch (...) {
        return {};
    }
}

bool is_usable_text_layer(std::string_view text) { return trim_unicode_space(text).size() >= kMinTextLayerBytes; }

std::optional<PdfText> extract_pdf_text_or_images(const std::string& pdf, std::string_view service_url) {
    std::string text = pdf_text_layer(pdf);
    if (is_usable_text_layer(text)) return PdfText{std::move(text), "pdf"};

    auto images = extract_pdf_jpeg_images(pdf);
    if (!images || images->empty()) return std::nullopt;
    std::vector<OcrUpload> uploads;
    for (auto& page : name_pdf_page_images(std::move(*images))) {
        uploads.push_back(OcrUpload{std::move(page.name), std::move(page.bytes)});
    }
    auto reply = ocr_service_batch(service_url, uploads);
    if (!reply) {
        spdlog::info("telvo batch on PDF images failed: {}", reply.error());
        return std::nullopt;
    }
    const nlohmann::ordered_json* pages = nullptr;
    if (reply->is_object()) {
        if (auto it = reply->find("items"); it != reply->end() && it->is_array()) pages = &*it;
        else if (auto rt = reply->find("results"); rt != reply->end() && rt->is_array()) pages = &*rt;
    }
    if (pages == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *pages) {
        if (!element.is_object()) continue;
        auto t = element.find("text");
        if (t != element.end() && t->is_string()) texts.push_back(t->get<std::string>());
    }
    if (std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return is_blank(t); })) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += kPageBreak;
        joined += texts[i];
    }
    return PdfText{std::move(joined), "pdf-images"};
}

}  // namespace vorandel::api::ocr
