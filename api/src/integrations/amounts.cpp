/*
 * Reads amounts from provider JSON into Decimal, writes them back as plain text, and tells whether
 * an amount fits the decimals the books keep.
 */
#include "vorandel/api/integrations/amounts.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vorandel::api::integrations {

// Zero is answered before normalizing, so it gives "0" whatever scale it carries.
std::string decimal_plain_text(const Decimal& value) {
    if (value.is_zero()) return "0";
    return value.normalized().to_string();
}

std::optional<Decimal> decimal_from_json_number(const nlohmann::ordered_json& value) {
    // In this JSON library an unsigned number also counts as an integer, hence the nested test.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            // Goes through text because a value above the int64 range, such as
            // 18446744073709551615, would turn negative when read as int64.
            auto parsed = Decimal::parse(std::to_string(value.get<std::uint64_t>()));
            return parsed ? std::optional<Decimal>(*parsed) : std::nullopt;
        }
        return Decimal::from_int(value.get<std::int64_t>());
    }
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 becomes "0.1" and not its long binary expansion. It may choose an exponent form,
    // which is why the parser below takes both.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc{}) return std::nullopt;
    auto parsed = Decimal::parse_plain_or_scientific(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    if (!parsed) return std::nullopt;
    return parsed->normalized();
}

std::optional<Decimal> decimal_from_json_text_or_number(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        auto parsed = Decimal::parse(value.get_ref<const std::string&>());
        return parsed ? std::optional<Decimal>(*parsed) : std::nullopt;
    }
    return decimal_from_json_number(value);
}

// Judged after normalizing, so the scale an amount happens to carry does not decide the answer.
bool finer_than_cents(const Decimal& amount) { return amount.normalized().scale() > kBookDecimals; }

// Nothing is rounded: a value with real digits beyond kBookDecimals comes back as it was, and so
// does one whose rescale fails.
Decimal cents_when_exact(const Decimal& value) {
    if (value.scale() <= kBookDecimals || finer_than_cents(value)) return value;
    return value.rescale(kBookDecimals).value_or(value);
}

}  // namespace vorandel::api::integrations
