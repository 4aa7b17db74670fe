// Trusted roots of the agent's TLS connections: the system's, plus an optional
// PEM file of extra roots named by QUORIN_EXTRA_CA_FILE (for a test backend, or
// for networks whose TLS inspection re-signs traffic with their own root).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorin::backend {

inline constexpr std::string_view kExtraCaFileVariable = "QUORIN_EXTRA_CA_FILE";

// The extra bundle's path when the variable is set and not empty; read at every
// call, so each connection sees the current setting.
std::optional<std::filesystem::path> extra_ca_file();

}  // namespace quorin::backend
