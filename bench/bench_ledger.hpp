#pragma once
// The benchmark's ledger: its shape, the generator that writes it into a fresh database
// through the store, and the bookings the load phases send.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace vorandel::bench {

inline constexpr const char* kCompany = "default";
inline constexpr const char* kCompanyName = "Mijn Administratie";
// Fiscal years the generated entries spread over, in date order; bookings of the load
// phases go into the last one.
inline constexpr std::int32_t kFirstYear = 2023;
inline constexpr std::int32_t kYears = 3;
inline constexpr std::int32_t kBookingYear = kFirstYear + kYears - 1;
// The bank account: on about four entries in ten, the busiest account of the books.
inline constexpr const char* kBusyAccount = "1100";
// The year whose balance and entries are read: the middle one, with years on both sides.
inline constexpr std::int32_t kQueriedYear = kFirstYear + 1;

struct GeneratedLedger {
    std::int64_t entries = 0;
    std::int64_t lines = 0;
    double seconds = 0;
    std::uintmax_t bytes = 0;
};

// Builds the schema with the server's own migrations, then the company, journals,
// accounts and periods through the store, then `entries` transactions of two or three
// lines each with the store's statements, prepared once and committed in large batches.
// The transaction number sequence ends at the last entry, as bookings would leave it.
Result<GeneratedLedger> generate_ledger(const std::filesystem::path& file, std::int64_t entries);

// One booking of the load phases (index n), as the JSON body of POST /journals/book: a
// unique amount, so the duplicate check finds nothing and every booking is stored.
std::string booking_body(std::int64_t n);

// A request made while another client books into the company of the generated ledger: one
// booking (booking_body, numbered from `first_booking` so that no run repeats another's
// amounts) every 50 ms on a connection of its own, from its first booking, made before the
// request is sent, until the request's answer. The answer, the bookings made, the longest
// of them and how many were refused.
struct BesideBookings {
    TimedReply answer;
    double longest_wait_ms = 0;
    std::size_t bookings = 0;
    int refused = 0;
};
BesideBookings request_beside_bookings(std::uint16_t port, const Headers& auth, std::int64_t first_booking,
                                       const std::function<TimedReply()>& request);

// The same booking's date, period and amount, for the raw-SQLite floor.
struct BookingShape {
    std::string date;
    std::int32_t period = 1;
    std::string amount;
    std::string description;
};
BookingShape booking_shape(std::int64_t n);

}  // namespace vorandel::bench
