#pragma once
// The settings every installation starts with, all on the pseudo-company "default".

#include <array>
#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

struct DefaultSetting {
    std::string_view key;
    std::string_view value;
    std::string_view description;
};

// The 80 default settings in seeding order.
extern const std::array<DefaultSetting, 80> DEFAULT_SETTINGS;

// INSERT OR IGNORE of every default setting for company "default", in list order, each
// statement on its own. A row that exists keeps its value and description. Stops at the
// first failing insert and returns that error; the rows inserted before it stay.
Result<void> seed_settings(Pool& pool);

}  // namespace vorandel::storage
