// Small-file primitives of the Linux key store: owner-only folders, whole-file
// reads, and writes that replace a file in one rename.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::platform::linux_impl {

AgentError io_errno();

// Creates the folder and its parents; the folder itself is made 0700.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Reads a whole small file; nullopt when it does not exist.
Result<std::optional<SecureBuffer>> read_small_file(const std::filesystem::path& path);

// Writes `bytes` to a fresh 0600 file beside `path`, flushes it and renames it
// over `path`, so a reader sees either the old or the new content, never a part.
Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace quorin::platform::linux_impl
