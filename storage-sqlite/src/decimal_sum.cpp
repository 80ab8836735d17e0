// The exact decimal aggregate of amounts stored as text.

#include "vorandel/storage/decimal_sum.hpp"

#include <sqlite3.h>

#include <cstring>
#include <type_traits>
#include <string>
#include <string_view>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::storage {
namespace {

// The running state of one group, kept in SQLite's zero-filled aggregate memory. That
// memory is only 8-byte aligned, so the total (whose mantissa wants 16) is stored as
// bytes and copied in and out.
static_assert(std::is_trivially_copyable_v<Decimal>);
struct SumState {
    bool started;
    bool failed;
    unsigned char total[sizeof(Decimal)];

    [[nodiscard]] Decimal get() const {
        Decimal d;
        std::memcpy(static_cast<void*>(&d), total, sizeof(Decimal));
        return d;
    }
    void set(const Decimal& d) { std::memcpy(total, static_cast<const void*>(&d), sizeof(Decimal)); }
};

// Step passes the full size, which makes SQLite allocate the group's state on its first row and
// return the same memory afterwards. Final passes 0, which allocates nothing and gives null when
// no row was stepped.
SumState* state_of(sqlite3_context* ctx, int bytes) {
    auto* state = static_cast<SumState*>(sqlite3_aggregate_context(ctx, bytes));
    if (state == nullptr) return nullptr;
    // Fresh memory is all zero, so started reads false exactly once per group, and the total is
    // set to a real Decimal before get() copies it out.
    if (bytes > 0 && !state->started) {
        state->started = true;
        state->failed = false;
        state->set(Decimal());
    }
    return state;
}

// The flag outlasts this call: later rows of the group are skipped and the final step reports an
// error instead of a partial total.
void fail_group(sqlite3_context* ctx, SumState* state, const std::string& message) {
    state->failed = true;
    sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
}

void decimal_sum_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    SumState* state = state_of(ctx, static_cast<int>(sizeof(SumState)));
    if (state == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    if (state->failed || argc != 1) return;
    sqlite3_value* value = argv[0];
    Decimal amount;
    switch (sqlite3_value_type(value)) {
        // NULL adds nothing, as in SQLite's own SUM, but the group's state already exists by then.
        case SQLITE_NULL:
            return;
        case SQLITE_INTEGER:
            amount = Decimal::from_int(sqlite3_value_int64(value));
            break;
        case SQLITE_TEXT: {
            // The text is fetched before its length because fetching may convert the value to
            // UTF-8, and the byte count must describe the converted form.
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
            const std::string_view raw(bytes == nullptr ? "" : bytes,
                                       static_cast<std::size_t>(sqlite3_value_bytes(value)));
            auto parsed = Decimal::parse(trim_ascii_space(raw));
            if (!parsed) {
                fail_group(ctx, state, "decimal_sum: amount '" + std::string(raw) + "' is not a decimal number");
                return;
            }
            amount = *parsed;
            break;
        }
        default:
            // A floating-point or binary value cannot be an exact amount.
            fail_group(ctx, state, "decimal_sum: amount is not decimal text");
            return;
    }
    // The sum is checked before it is stored, so a total out of range fails the group and leaves
    // the previous total in place.
    auto sum = state->get().add(amount);
    if (!sum) {
        fail_group(ctx, state, "decimal_sum: total out of range: " + sum.error().message);
        return;
    }
    state->set(*sum);
}

// Returns the total as text, so no digits pass through floating point: '1.10' and '2.25' are added
// as decimals. A group without rows gives "0"; one holding only NULLs gives the text of a default
// Decimal.
void decimal_sum_final(sqlite3_context* ctx) {
    SumState* state = state_of(ctx, 0);
    if (state != nullptr && state->failed) {
        sqlite3_result_error(ctx, "decimal_sum: unreadable amount", -1);
        return;
    }
    const std::string text = state == nullptr ? std::string("0") : state->get().to_string();
    // SQLITE_TRANSIENT makes SQLite copy the text, which is destroyed when this function returns.
    sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

// The registration belongs to this connection alone, so every connection whose SQL uses the
// function needs its own call. The null scalar slot together with the step and final callbacks
// makes it an aggregate. False means a null handle or a refusal by SQLite.
bool register_decimal_functions(sqlite3* db) {
    if (db == nullptr) return false;
    return sqlite3_create_function_v2(db, kDecimalSumFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      nullptr, &decimal_sum_step, &decimal_sum_final, nullptr) == SQLITE_OK;
}

}  // namespace vorandel::storage
