// The file name an update package is staged under, taken from the backend's
// download URL: it must never name a path outside the staging folder.
#include <filesystem>

#include "backend/update.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = quorin::backend::update_file_name(quorin::fuzz::as_text(data, size));
  QUORIN_FUZZ_CHECK(!name.empty());
  QUORIN_FUZZ_CHECK(name != "." && name != "..");
  QUORIN_FUZZ_CHECK(name.find('/') == std::string::npos);
  QUORIN_FUZZ_CHECK(name.find('\\') == std::string::npos);
  const std::filesystem::path folder = "/tmp/quorin-updates";
  const std::filesystem::path staged = quorin::backend::staged_update_path(folder, name);
  QUORIN_FUZZ_CHECK(staged.parent_path() == folder);
  return 0;
}
