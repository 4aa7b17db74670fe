#include "backend/tls_roots.hpp"

#include <cstdlib>
#include <string>

namespace quorin::backend {

std::optional<std::filesystem::path> extra_ca_file() {
  const char* value = std::getenv(std::string(kExtraCaFileVariable).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace quorin::backend
