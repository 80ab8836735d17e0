#pragma once
// SQLite's process-wide settings.

#include <string>
#include <vector>

namespace vorandel::storage {

// Makes SQLite's process-wide settings (memory statistics off, statement journals kept in
// memory up to a size), which hold only when made before SQLite's first use in the
// process. The first call makes them; every call returns the texts of those that could
// not be made (SQLite was already in use), empty when all took effect. Everything in this
// library that opens a database calls it first; a program calls it before anything of its
// own uses SQLite.
const std::vector<std::string>& configure_sqlite_process();

}  // namespace vorandel::storage
