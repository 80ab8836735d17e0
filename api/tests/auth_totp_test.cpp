// One-time codes, the enrolment URL and QR image, and the session lifetime rules of the
// sign-in routes.

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vorandel/api/auth/accounts.hpp"
#include "vorandel/api/auth/totp.hpp"
#include "vorandel/api/integrations/store.hpp"

using namespace vorandel;
using namespace vorandel::api::auth;

namespace {

// RFC 6238's SHA-1 seed "12345678901234567890" in base32.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Turns fixed Unix seconds into the clock type the functions take, so that results do not depend
// on when the test runs.
SysTime at(std::int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }

// For another kind of error it returns a marker with that error's text, so a comparison with the
// expected message fails and shows what came instead.
std::string internal_message(const CoreError& e) {
    const auto* internal = e.get<error_case::Internal>();
    return internal ? internal->message : "<not internal: " + e.to_string() + ">";
}

struct Gray {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    std::vector<std::vector<std::uint8_t>> rows;
    // There is no range check, so x and y must lie inside the image. Rows come first in storage,
    // hence the swapped order.
    [[nodiscard]] std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return rows[y][x]; }
};

// Decodes a PNG with libpng; fails the test when it is no valid PNG.
Gray decode_png(const std::string& bytes) {
    png_image image{};
    // libpng's simplified interface requires a zeroed structure with the version set before
    // reading begins.
    image.version = PNG_IMAGE_VERSION;
    Gray out;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return out;
    }
    // Asks libpng to convert to one gray byte per pixel whatever the file holds. It has to be set
    // before PNG_IMAGE_SIZE, which computes the buffer size from the format.
    image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding, which the slicing by y * width below
    // relies on.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "PNG does not decode: " << image.message;
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        out.rows.emplace_back(pixels.begin() + y * image.width, pixels.begin() + (y + 1) * image.width);
    }
    // The header fields as written: 8-bit grayscale.
    out.bit_depth = static_cast<std::uint8_t>(bytes[24]);
    // The conversion above hides the file's own format, so it is read from the raw bytes: 8 of
    // signature, 4 of length, 4 of chunk type, 4 of width and 4 of height put the bit depth at 24
    // and the colour type at 25.
    out.color_type = static_cast<std::uint8_t>(bytes[25]);
    return out;
}

}  // namespace

TEST(Totp, MatchesTheReferenceCodes) {
    // RFC 6238 appendix B (SHA-1), the last six of the eight digits.
    const std::vector<std::pair<std::int64_t, std::string>> vectors = {
        {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"}};
    for (const auto& [time, code] : vectors) {
        // The counter is the number of whole steps since the epoch. With RFC 6238's step of 30
        // seconds, time 59 gives 59 / 30 = 1.
        auto computed = totp_code_for_counter(kRfcSecret, time / kTotpStepSeconds);
        ASSERT_TRUE(computed) << time;
        EXPECT_EQ(*computed, code) << time;
        auto checked = check_totp_code(kRfcSecret, code, at(time));
        ASSERT_TRUE(checked);
        EXPECT_TRUE(*checked) << time;
    }
}

TEST(Totp, AcceptsOneStepOfSkewAndNothingElse) {
    // This moment lies 5 seconds into its 30-second step, 56666667 * 30 = 1700000010, so the
    // neighbouring codes below really belong to other steps.
    const std::int64_t now = 1'700'000'015;
    const std::int64_t step = now / kTotpStepSeconds;
    const auto code = [&](std::int64_t counter) { return totp_code_for_counter(kRfcSecret, counter).value(); };
    // One step to either side is accepted and two are not. Spaces are not stripped, neither inside
    // the code nor around it, so a caller that wants to tolerate them must remove them first.
    const struct {
        std::string code;
        bool accepted;
    } cases[] = {
        {code(step), true},
        {code(step - 1), true},
        {code(step + 1), true},
        {code(step - 2), false},
        {code(step + 2), false},
        {code(step).substr(0, 3) + " " + code(step).substr(3), false},
        {code(step) + " ", false},
        {" " + code(step), false},
        {code(step).substr(0, 5), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto checked = check_totp_code(kRfcSecret, c.code, at(now));
        // A wrong, short or empty code is a normal answer of false. The error side is kept for
        // secrets that cannot be used, as the next test shows.
        ASSERT_TRUE(checked) << c.code;
        EXPECT_EQ(*checked, c.accepted) << '"' << c.code << '"';
    }
}

TEST(Totp, UnusableSecretsAreInternalErrors) {
    auto not_base32 = check_totp_code("not base32 at all!", "123456", at(1'700'000'000));
    ASSERT_FALSE(not_base32);
    EXPECT_EQ(internal_message(not_base32.error()), "Invalid TOTP secret");

    // Ten bytes: too short for a secret.
    auto short_secret = check_totp_code("GEZDGNBVGY3TQOJQ", "123456", at(1'700'000'000));
    // Sixteen base32 characters carry 16 * 5 = 80 bits. The text decodes well but is below the 128
    // bits that RFC 4226 requires, so it fails differently from text that is not base32.
    ASSERT_FALSE(short_secret);
    EXPECT_TRUE(internal_message(short_secret.error()).starts_with("TOTP error: ")) << internal_message(short_secret.error());
}

TEST(Totp, NewSecretsAreFreshBase32OfTwentyBytes) {
    std::set<std::string> seen;
    // Twenty bytes are 160 bits, and at 5 bits per character that is exactly 32 characters, so no
    // padding is needed.
    const std::regex shape("[A-Z2-7]{32}");
    for (int i = 0; i < 20; ++i) {
        auto secret = new_totp_secret();
        ASSERT_TRUE(secret);
        EXPECT_TRUE(std::regex_match(*secret, shape)) << *secret;
        seen.insert(*secret);
        // Usable as it is by the code check.
        EXPECT_TRUE(check_totp_code(*secret, "000000"));
    }
    // The set drops duplicates, so a size of 20 means no secret came up twice.
    EXPECT_EQ(seen.size(), 20U);
}

TEST(Totp, OtpauthUrlEncodesTheAccountAndRefusesColons) {
    // A space is written as %20, not as the plus sign of form encoding.
    EXPECT_EQ(otpauth_url("jan de vries", "ABC").value(),
              "otpauth://totp/Vorandel:jan%20de%20vries?secret=ABC&issuer=Vorandel");
    EXPECT_EQ(otpauth_url("boss", "S").value(), "otpauth://totp/Vorandel:boss?secret=S&issuer=Vorandel");
    EXPECT_EQ(percent_encode("a-Z.0_~/é"), "a-Z.0_~%2F%C3%A9");

    // In the label a colon separates the issuer from the account name, so an account containing
    // one would be ambiguous and is refused.
    auto colon = otpauth_url("jan:piet", "ABC");
    ASSERT_FALSE(colon);
    EXPECT_TRUE(internal_message(colon.error()).starts_with("TOTP error: "));
}

TEST(Totp, QrImageIsAGrayPngWithModulesOfEightPixelsAndAQuietZone) {
    const std::string url = "otpauth://totp/Vorandel:boss?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Vorandel";
    auto png = qr_code_png(url);
    ASSERT_TRUE(png);
    const Gray image = decode_png(*png);
    EXPECT_EQ(image.bit_depth, 8);
    EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(image.width, image.height);
    // The smallest QR symbol has 21 modules: 64 + 8 * 21 = 232 pixels. Asserting this first also
    // keeps the unsigned subtraction below from wrapping around.
    ASSERT_GE(image.width, 64U + 8 * 21);
    const std::uint32_t modules = (image.width - 64) / 8;
    ASSERT_EQ((image.width - 64) % 8, 0U);
    // QR symbols measure 17 + 4 * version modules a side, so 21, 25, 29 and so on.
    ASSERT_EQ((modules - 17) % 4, 0U) << "not a QR symbol size: " << modules;

    // Takes module coordinates, skips the 32-pixel border and returns true for a dark module.
    // While doing so it checks that all 64 pixels agree and are pure black or white.
    const auto module = [&](std::uint32_t mx, std::uint32_t my) {
        // Every pixel of a module has the module's colour.
        const std::uint8_t first = image.at(32 + mx * 8, 32 + my * 8);
        for (std::uint32_t dy = 0; dy < 8; ++dy) {
            for (std::uint32_t dx = 0; dx < 8; ++dx) EXPECT_EQ(image.at(32 + mx * 8 + dx, 32 + my * 8 + dy), first);
        }
        EXPECT_TRUE(first == 0 || first == 255);
        return first == 0;
    };
    // Light border of 32 pixels on every side.
    for (std::uint32_t i = 0; i < image.width; ++i) {
        for (std::uint32_t b = 0; b < 32; ++b) {
            ASSERT_EQ(image.at(i, b), 255);
            ASSERT_EQ(image.at(b, i), 255);
            ASSERT_EQ(image.at(i, image.width - 1 - b), 255);
            ASSERT_EQ(image.at(image.width - 1 - b, i), 255);
        }
    }
    // The three finder patterns: a dark 7x7 ring, a light ring, a dark 3x3 core.
    for (const auto& [ox, oy] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {modules - 7, 0}, {0, modules - 7}}) {
        for (std::uint32_t y = 0; y < 7; ++y) {
            for (std::uint32_t x = 0; x < 7; ++x) {
                const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
                const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
                // Modules in neither ring nor core must be light: (1,3) is light, while (0,3) and
                // (3,3) are dark.
                EXPECT_EQ(module(ox + x, oy + y), ring || core) << ox << "," << oy << " +" << x << "," << y;
            }
        }
    }
}

TEST(Totp, QrDataUriCarriesTheBase64Png) {
    auto uri = qr_code_data_uri("otpauth://totp/Vorandel:a?secret=B&issuer=Vorandel");
    ASSERT_TRUE(uri);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(uri->starts_with(prefix));
    auto bytes = api::integrations::base64_decode(uri->substr(prefix.size()));
    ASSERT_TRUE(bytes);
    // The decoded image is not used; decode_png itself records a failure when the bytes are not a
    // valid PNG.
    decode_png(std::string(bytes->begin(), bytes->end()));
}

TEST(Totp, TextTooLongForAQrCodeIsAnInternalError) {
    // Lower-case text needs byte mode, and the largest QR symbol holds at most 2953 bytes in that
    // mode, so 4000 cannot fit at any error correction level.
    auto png = qr_code_png(std::string(4000, 'x'));
    ASSERT_FALSE(png);
    EXPECT_TRUE(internal_message(png.error()).starts_with("QR generation failed: ")) << internal_message(png.error());
}

TEST(SessionLifetime, SettingTextIsAWholeNumberOrTwentyFour) {
    // The whole text must be a number with an optional sign. Blanks, fractions, a lone sign and
    // values beyond 64 bits fall back to 24, while zero and negative numbers are kept as written.
    // The last case is one more than the largest 64-bit value.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"24", 24},   {"48", 48},        {"+7", 7},   {"-1", -1},       {"0", 0},
        {" 24", 24},  {"24 ", 24},       {"abc", 24}, {"", 24},         {"+", 24},
        {"1.5", 24},  {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 24},
    };
    for (const auto& [text, hours] : cases) EXPECT_EQ(parse_session_hours(text), hours) << '"' << text << '"';
}

TEST(SessionLifetime, ExpiryIsRfc3339OrRefusedOutsideTheClock) {
    const SysTime start = at(1'700'000'000);
    EXPECT_EQ(session_expiry(start, 48).value(), format_rfc3339(start + std::chrono::hours(48)));
    EXPECT_EQ(session_expiry(start, 0).value(), format_rfc3339(start));
    // A negative lifetime is not refused but gives an expiry in the past.
    EXPECT_EQ(session_expiry(start, -1).value(), format_rfc3339(start - std::chrono::hours(1)));
    // 2^40 hours is about 125 million years, far outside what a date in RFC 3339 form can express.
    // The two extremes would already overflow 64 bits when converted from hours to seconds, so the
    // range has to be checked before any arithmetic.
    for (std::int64_t hours : {std::int64_t{1} << 40, -(std::int64_t{1} << 40), std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
        auto refused = session_expiry(start, hours);
        ASSERT_FALSE(refused) << hours;
        EXPECT_TRUE(refused.error().is<error_case::Internal>());
    }
}
