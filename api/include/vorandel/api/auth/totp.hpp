#pragma once
// Time-based one-time passwords (RFC 6238: HMAC-SHA-1, 6 digits, 30-second steps,
// one step of skew either way) and the enrolment pieces handed to authenticator apps:
// the otpauth URL and its QR code as a PNG image.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::auth {

inline constexpr std::string_view kTotpIssuer = "Vorandel";
inline constexpr std::int64_t kTotpStepSeconds = 30;

// A new shared secret: 20 random bytes as 32 characters of upper-case base32 (A-Z, 2-7),
// no padding.
Result<std::string> new_totp_secret();

// The six-digit code of a base32 secret for one time-step counter. Fails with Internal
// "Invalid TOTP secret" when the secret is no base32, and "TOTP error: ..." when it holds
// fewer than 16 bytes.
Result<std::string> totp_code_for_counter(std::string_view secret, std::int64_t counter);

// Whether `code` is the code of the step of `now`, of the step before or of the step
// after. A code that is not exactly six characters never matches; equal-length codes are
// compared in constant time. Secret errors as for totp_code_for_counter.
Result<bool> check_totp_code(std::string_view secret, std::string_view code,
                             SysTime now = std::chrono::system_clock::now());

// The time step (counter) among those check_totp_code accepts whose code `code` is; the
// latest one when several match; none when none does. Callers that accept a code record
// the step, so that the same code cannot be used a second time.
Result<std::optional<std::int64_t>> matching_totp_step(std::string_view secret, std::string_view code,
                                                       SysTime now = std::chrono::system_clock::now());

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// "otpauth://totp/Vorandel:<user>?secret=<secret>&issuer=Vorandel". An account name
// holding ":" is refused (Internal "TOTP error: ...").
Result<std::string> otpauth_url(std::string_view account_name, std::string_view secret);

// The QR code (byte mode, level M or higher where the same version allows, smallest
// version) of `text` as an 8-bit grayscale PNG: 8 pixels per module and a 4-module light
// border. Fails with Internal "QR generation failed: ..." when the text does not fit.
Result<std::string> qr_code_png(std::string_view text);

// "data:image/png;base64," followed by the base64 of the PNG.
Result<std::string> qr_code_data_uri(std::string_view text);

}  // namespace vorandel::api::auth
