#pragma once
// The routes of the settings area under /api/v1/settings (settings, backups, restore,
// restart, release check, country profile, test e-mail).

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_settings_router();

}  // namespace vorandel::api
