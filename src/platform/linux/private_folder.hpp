// A folder that only this user can change, opened and checked: the update
// stage, the key store. Everything done inside it through fd() goes through the
// descriptor of the folder that was checked, so a folder swapped in after the
// check is never used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quorin::platform::linux_impl {

struct FolderRules {
  std::string_view what = "staging folder";  // how the reasons name the folder
  mode_t forbidden = 077;                    // permission bits the folder itself may not have
};

class PrivateFolder {
 public:
  // Opens `path` (with `create`, missing folders are made, 0700) and checks it:
  // owned by this user without any of `rules.forbidden`, and every folder
  // above it owned by this user or root and writable by no one else (a sticky
  // folder such as /tmp excepted). Failure: the reason, naming the folder.
  static Result<PrivateFolder, std::string> open(const std::filesystem::path& path, bool create,
                                                 const FolderRules& rules = {});

  PrivateFolder(PrivateFolder&&) noexcept = default;
  PrivateFolder& operator=(PrivateFolder&&) = delete;

  int fd() const { return fd_.get(); }
  // The folder's absolute path without links, as checked.
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateFolder(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace quorin::platform::linux_impl
