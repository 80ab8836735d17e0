/*
 * Creates and checks time-based one-time codes, and draws text such as an otpauth address as a QR
 * code. A new secret is random bytes written as base32; a check decodes it back to the raw key,
 * turns the clock into a step counter and compares the code with those of the neighbouring steps.
 * otpauth_url builds the text for an authenticator app, and the QR functions encode it, scale it
 * to a grayscale PNG and can wrap that as a data URI. Creating and decoding secrets both need
 * liboath to have started, which happens once per process.
 */
#include "vorandel/api/auth/totp.hpp"

#include <liboath/oath.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "vorandel/api/integrations/store.hpp"

namespace vorandel::api::auth {
namespace {

constexpr std::size_t kSecretBytes = 20;
// Lower than the size of new secrets, so a stored secret of 16 to 19 bytes still works.
constexpr std::size_t kMinSecretBytes = 16;
constexpr unsigned kDigits = 6;
constexpr int kPixelsPerModule = 8;
// QR readers need a light margin of four modules on each side to find the symbol.
constexpr int kBorderModules = 4;

// Threads that arrive together wait for the one that runs oath_init. A failure is remembered as
// well: it is not tried again until the process restarts.
bool oath_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = oath_init() == OATH_OK; });
    return ok;
}

// The decoded secret bytes, or the secret's error.
Result<std::string> decode_secret(std::string_view secret) {
    if (!oath_ready()) return fail(CoreError::internal("TOTP error: the one-time password library did not start"));
    char* raw = nullptr;
    std::size_t length = 0;
    const int rc = oath_base32_decode(secret.data(), secret.size(), &raw, &length);
    // liboath allocates the buffer with malloc. Taking ownership before rc is looked at frees it
    // on every way out, and a null pointer is simply skipped.
    std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
    if (rc != OATH_OK) return fail(CoreError::internal("Invalid TOTP secret"));
    if (length < kMinSecretBytes) {
        return fail(CoreError::internal("TOTP error: the secret holds " + std::to_string(length) +
                                        " bytes, at least 16 are needed"));
    }
    return std::string(raw, length);
}

Result<std::string> code_for(const std::string& key, std::int64_t counter) {
    // The cast below would turn -1 into 18446744073709551615 and produce a code for a meaningless
    // step.
    if (counter < 0) return fail(CoreError::internal("TOTP error: time step before the epoch"));
    // liboath writes a closing zero byte after the six digits, hence the seventh place. The
    // returned string leaves that byte out but keeps leading zeros, as in "004217".
    std::array<char, kDigits + 1> out{};
    const int rc = oath_hotp_generate(key.data(), key.size(), static_cast<std::uint64_t>(counter), kDigits, false,
                                      OATH_HOTP_DYNAMIC_TRUNCATION, out.data());
    if (rc != OATH_OK) return fail(CoreError::internal(std::string("TOTP error: ") + oath_strerror(rc)));
    return std::string(out.data(), kDigits);
}

// CRYPTO_memcmp takes the same time wherever the texts differ. The lengths must be equal first, or
// it would read past the shorter one.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Encodes at level M, then keeps the highest level that still fits the same version.
QRcode* encode_qr(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const int size = static_cast<int>(text.size());
    // Version 0 lets the library choose the smallest symbol that fits. The caller owns the result
    // and has to free it.
    QRcode* best = QRcode_encodeData(size, data, 0, QR_ECLEVEL_M);
    if (best == nullptr) return nullptr;
    for (QRecLevel level : {QR_ECLEVEL_Q, QR_ECLEVEL_H}) {
        QRcode* higher = QRcode_encodeData(size, data, best->version, level);
        if (higher == nullptr) break;
        // The version passed in is only a minimum, and the library raises it when the text does
        // not fit. If level M fits version 5 and level Q comes back as version 6, the M symbol is
        // kept. H needs even more room than Q, so the loop can stop there.
        if (higher->version != best->version) {
            QRcode_free(higher);
            break;
        }
        QRcode_free(best);
        best = higher;
    }
    return best;
}

// libpng calls this for each piece of output; the io pointer is the string that render_png
// registered.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// Memory needs no flushing, but the function must exist: given a null one, libpng uses its
// default, which treats the io pointer as a FILE.
void flush_png(png_structp) {}

Result<std::string> render_png(const QRcode& code) {
    const int modules = code.width;
    // A symbol of 21 modules gives 8 * (21 + 8) = 232 pixels a side.
    const int side = kPixelsPerModule * (modules + 2 * kBorderModules);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return fail(CoreError::internal("QR generation failed: PNG writer not available"));
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return fail(CoreError::internal("QR generation failed: PNG writer not available"));
    }
    // One byte per pixel, to match the 8-bit gray format set below; the buffer is reused for each
    // line.
    std::vector<png_byte> row(static_cast<std::size_t>(side));
    // libpng reports its errors by longjmp; nothing with a destructor is created below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail(CoreError::internal("QR generation failed: PNG encoding failed"));
    }
    png_set_write_fn(png, &out, append_png_bytes, flush_png);
    png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < side; ++y) {
        // Integer division maps eight pixels to one module, and the border shifts the result: y 0
        // gives -4, y 32 to 39 give module 0. Values outside the symbol are drawn light.
        const int my = y / kPixelsPerModule - kBorderModules;
        for (int x = 0; x < side; ++x) {
            const int mx = x / kPixelsPerModule - kBorderModules;
            const bool inside = my >= 0 && my < modules && mx >= 0 && mx < modules;
            // The lowest bit of a module byte tells dark (1) from light (0).
            const bool dark = inside && (code.data[my * modules + mx] & 1) != 0;
            row[static_cast<std::size_t>(x)] = dark ? 0 : 255;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

Result<std::string> new_totp_secret() {
    if (!oath_ready()) return fail(CoreError::internal("TOTP error: the one-time password library did not start"));
    std::array<unsigned char, kSecretBytes> bytes{};
    // Any result but 1 means the bytes were not filled. Going on would make a secret from the
    // zeros of the initialiser.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return fail(CoreError::internal("TOTP error: no random bytes for the secret"));
    }
    char* raw = nullptr;
    std::size_t length = 0;
    const int rc = oath_base32_encode(reinterpret_cast<const char*>(bytes.data()), bytes.size(), &raw, &length);
    std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
    // Wipes the raw secret before either return below. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (rc != OATH_OK) return fail(CoreError::internal(std::string("TOTP error: ") + oath_strerror(rc)));
    std::string secret(raw, length);
    // 20 bytes fill 32 base32 characters exactly; no padding is ever written, but be sure.
    while (!secret.empty() && secret.back() == '=') secret.pop_back();
    return secret;
}

Result<std::string> totp_code_for_counter(std::string_view secret, std::int64_t counter) {
    auto key = decode_secret(secret);
    if (!key) return fail(std::move(key.error()));
    return code_for(*key, counter);
}

// An unusable secret is an error, a code that does not fit is an empty optional, and a match gives
// the counter of its step.
Result<std::optional<std::int64_t>> matching_totp_step(std::string_view secret, std::string_view code, SysTime now) {
    auto key = decode_secret(secret);
    if (!key) return fail(std::move(key.error()));
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t step = seconds / kTotpStepSeconds;
    // Comes after decoding, so a broken secret is reported even when the code has the wrong
    // length. Spaces are not removed: "123 456" has seven characters and does not match.
    if (code.size() != kDigits) return std::optional<std::int64_t>{};
    std::optional<std::int64_t> matched;
    // One step either way allows for clock drift and slow typing. With steps of 30 seconds, second
    // 1000 lies in step 33, and the codes of 32, 33 and 34 are accepted. If two of them had the
    // same code, the later step would be returned.
    for (std::int64_t counter : {step - 1, step, step + 1}) {
        auto expected = code_for(*key, counter);
        if (!expected) return fail(std::move(expected.error()));
        // Every step is compared, so the time taken does not tell which one matched.
        if (same_text(*expected, code)) matched = counter;
    }
    return matched;
}

// Drops the step number, so a caller that must recognise a code used twice needs
// matching_totp_step instead.
Result<bool> check_totp_code(std::string_view secret, std::string_view code, SysTime now) {
    auto step = matching_totp_step(secret, code, now);
    if (!step) return fail(std::move(step.error()));
    return step->has_value();
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >>
    // 4 would index outside kHex. The two bytes of "é" become "%C3%A9".
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

Result<std::string> otpauth_url(std::string_view account_name, std::string_view secret) {
    // The colon separates issuer and account in the label, so one inside the name would blur where
    // the name begins.
    if (account_name.find(':') != std::string_view::npos) {
        return fail(CoreError::internal("TOTP error: the account name must not contain ':'"));
    }
    // The secret is inserted unescaped because base32 letters and digits need no escaping, and
    // new_totp_secret strips the padding.
    return "otpauth://totp/" + std::string(kTotpIssuer) + ":" + percent_encode(account_name) + "?secret=" +
           std::string(secret) + "&issuer=" + percent_encode(kTotpIssuer);
}

Result<std::string> qr_code_png(std::string_view text) {
    QRcode* code = encode_qr(text);
    if (code == nullptr) {
        // Saved at once, because building the message could change errno.
        const int err = errno;
        return fail(CoreError::internal(std::string("QR generation failed: ") +
                                        (err == ERANGE ? "the text is too long for a QR code" : std::strerror(err))));
    }
    // The result is held until the symbol is freed, so success and failure both release it.
    auto png = render_png(*code);
    QRcode_free(code);
    return png;
}

Result<std::string> qr_code_data_uri(std::string_view text) {
    auto png = qr_code_png(text);
    if (!png) return fail(std::move(png.error()));
    return "data:image/png;base64," +
           integrations::base64_encode(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
}

}  // namespace vorandel::api::auth
