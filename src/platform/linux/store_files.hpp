// Small-file primitives of the Linux key store. The entries are read, written
// and removed inside the store folder by its descriptor (a PrivateFolder that
// was checked first): no path is looked up again after the check, so a folder
// swapped for a link meanwhile is never used.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::platform::linux_impl {

AgentError io_errno();

// Reads a whole small file outside the store (the machine identity); nullopt
// when it does not exist.
Result<std::optional<SecureBuffer>> read_small_file(const std::filesystem::path& path);

// The whole file `name` of the folder open as `folder_fd` (a link is not
// followed); nullopt when it does not exist.
Result<std::optional<SecureBuffer>> read_entry(int folder_fd, std::string_view name);

// Writes `bytes` to a fresh 0600 file in the folder, flushes it and renames it
// over `name` there, so a reader sees either the old or the new content, never
// a part.
Result<void> replace_entry(int folder_fd, std::string_view name,
                           std::span<const std::uint8_t> bytes);

// Removes `name` from the folder; one that does not exist counts as removed.
Result<void> remove_entry(int folder_fd, std::string_view name);

}  // namespace quorin::platform::linux_impl
