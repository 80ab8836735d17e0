#pragma once
// The store and services over the shared pool, as handlers and jobs take them.

#include "vorandel/api/app_state.hpp"
#include "vorandel/storage/sqlite_storage.hpp"

namespace vorandel::api {

// A store handle over the state's pool; cheap to make.
inline storage::SqliteStorage storage_from_state(const AppState& state) { return storage::SqliteStorage(state.pool); }

}  // namespace vorandel::api
