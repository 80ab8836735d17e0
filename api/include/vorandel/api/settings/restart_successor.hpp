#pragma once
// What a restart tells the process that follows it.

namespace vorandel::api::settings {

// Names, in the successor's environment, the process it follows: the successor waits a
// few seconds for that process to let go of the books before it takes them over.
inline constexpr const char* kRestartOfVariable = "VORANDEL_RESTART_OF";

}  // namespace vorandel::api::settings
