// Throughput of the decimal operations every posting goes through.
#include "vorandel/ledger/decimal.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

namespace {

using vorandel::Decimal;
using vorandel::RoundingMode;

// Typical amounts and a rate, then two long values (28 digits, and 2^96 - 1 at scale 28).
constexpr std::array<std::string_view, 8> kTexts = {
    "12.50", "-1234.56", "0.21", "1000000.00", "99.99", "-0.01",
    "1234567890123456789012.345678", "7.9228162514264337593543950335",
};

// Unwraps the parsed literal with value(). The benchmarks below call it before their timed loop,
// so parsing does not count towards the figure of the operation they measure.
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

void BM_ParseAmount(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // The index runs 0 to 5 and starts over, so only the six short texts are parsed here; 6
        // and 7 are left to BM_ParseFullWidth.
        benchmark::DoNotOptimize(Decimal::parse(kTexts[i++ % 6]));
    }
}
BENCHMARK(BM_ParseAmount);

void BM_ParseFullWidth(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // The lowest bit of i alternates the index between 6 and 7, the two long values.
        benchmark::DoNotOptimize(Decimal::parse(kTexts[6 + (i++ & 1)]));
    }
}
BENCHMARK(BM_ParseFullWidth);

void BM_ToString(benchmark::State& state) {
    const Decimal d = dec("-1234.56");
    for (auto _ : state) benchmark::DoNotOptimize(d.to_string());
}
BENCHMARK(BM_ToString);

void BM_ToStringFullWidth(benchmark::State& state) {
    const Decimal d = dec("7.9228162514264337593543950335");
    for (auto _ : state) benchmark::DoNotOptimize(d.to_string());
}
BENCHMARK(BM_ToStringFullWidth);

void BM_AddSameScale(benchmark::State& state) {
    // "0.00" rather than "0" gives the sum two decimals from the start, like the step. The sum is
    // carried from one iteration to the next: 0.00, 12.34, 24.68 and so on.
    Decimal sum = dec("0.00");
    const Decimal step = dec("12.34");
    for (auto _ : state) {
        sum = sum.add(step).value();
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_AddSameScale);

void BM_AddMixedScale(benchmark::State& state) {
    // One decimal against two: 1234.5 has to be taken as 1234.50 before 0.21 is added, giving
    // 1234.71.
    const Decimal a = dec("1234.5");
    const Decimal b = dec("0.21");
    for (auto _ : state) benchmark::DoNotOptimize(a.add(b));
}
BENCHMARK(BM_AddMixedScale);

void BM_AddWide(benchmark::State& state) {  // scales 28 apart: the 256-bit path
    const Decimal a = dec("79228162514264337593543950335");
    const Decimal b = dec("0.0000000000000000000000000001");
    for (auto _ : state) benchmark::DoNotOptimize(a.sub(b));
}
BENCHMARK(BM_AddWide);

void BM_MulAmountByRate(benchmark::State& state) {
    const Decimal a = dec("1234.56");
    const Decimal b = dec("0.21");
    for (auto _ : state) benchmark::DoNotOptimize(a.mul(b));
}
BENCHMARK(BM_MulAmountByRate);

void BM_MulFullWidth(benchmark::State& state) {
    const Decimal a = dec("7.9228162514264337593543950335");
    // Squares a 29-digit coefficient with 28 decimals, so the exact product has 56 decimals and
    // does not fit the 96 bits of the operand.
    for (auto _ : state) benchmark::DoNotOptimize(a.mul(a));
}
BENCHMARK(BM_MulFullWidth);

void BM_DivExact(benchmark::State& state) {
    // 10.00 / 4 ends after one decimal, at 2.5, unlike the quotient in BM_DivRepeating.
    const Decimal a = dec("10.00");
    const Decimal b = dec("4");
    for (auto _ : state) benchmark::DoNotOptimize(a.div(b));
}
BENCHMARK(BM_DivExact);

void BM_DivRepeating(benchmark::State& state) {  // 28 digits and a rounding
    const Decimal a = dec("210.00");
    const Decimal b = dec("121");
    for (auto _ : state) benchmark::DoNotOptimize(a.div(b));
}
BENCHMARK(BM_DivRepeating);

void BM_RoundDp(benchmark::State& state) {
    // This is 210 / 121 cut to 28 decimals, the quotient of BM_DivRepeating. Two decimals give
    // 1.74: the dropped part starts with 5 and goes on, so it is above a tie.
    const Decimal a = dec("1.7355371900826446280991735537");
    for (auto _ : state) benchmark::DoNotOptimize(a.round_dp(2, RoundingMode::HalfAwayFromZero));
}
BENCHMARK(BM_RoundDp);

}  // namespace

BENCHMARK_MAIN();
