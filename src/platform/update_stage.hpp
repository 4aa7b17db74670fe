// The stage of agent updates: the folder packages are downloaded into, a
// package written there under a temporary name and moved into place only once
// it is whole, and the check of a staged package before the installer gets it.
// The folder must be this user's only, checked at every use ("staging folder
// {}: ..." otherwise); what follows the check goes through the folder that was
// checked, never by its path again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::platform {

// Linux: "$XDG_CACHE_HOME/quorin/updates" (an absolute XDG_CACHE_HOME; else
// ~/.cache; without a home, a relative path that every use refuses).
std::filesystem::path update_staging_folder();

// One package on its way into the stage: a temporary file beside its final
// name, removed unless commit() moved it into place.
class StagingFile {
 public:
  // Why a stage could not be started: its folder, or the file in it.
  struct Failure {
    enum class Step : std::uint8_t { Folder, File } step;
    std::string text;  // the folder check's reason, or the system's error text
  };

  // Opens `folder` (made 0700 when missing) and checks it, then creates the
  // temporary file for `file_name` (a plain name) in it.
  static Result<StagingFile, Failure> create(const std::filesystem::path& folder,
                                             std::string_view file_name);
  StagingFile(StagingFile&&) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();

  // The system's error text on failure.
  Result<void, std::string> write(std::span<const std::uint8_t> bytes);
  // Flushes the file, makes it readable by all (0644) and renames it over
  // `file_name`, replacing an earlier package of that name.
  Result<void, std::string> commit();

 private:
  struct State;
  explicit StagingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The recorded SHA-256 (lower-case hex) of a package staged in this run, by
// its canonical path; nullopt for anything else.
using StagedDigest = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The staged package that `path_text` names, checked again before an installer
// opens it: an absolute path to a file inside the staging folder (checked as
// this user's only), whose digest `digest_of` recorded, still a regular file of
// this user that others cannot change (no link), whose digest, read through the
// descriptor that was checked, matches. Answers a new path that names exactly
// that file (a fresh link in a folder of its own inside the stage; the earlier
// ones are removed), so that what is opened is what was checked even if the
// staged name is replaced afterwards. Failure: "not a staged update: {path}",
// the folder check's reason, the system's error text, or the digest mismatch.
Result<std::filesystem::path, std::string> checked_staged_package(
    const std::string& path_text, const std::filesystem::path& folder,
    const StagedDigest& digest_of);

}  // namespace quorin::platform
