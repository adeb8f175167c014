/*
 * Finds the running executable's directory and tests whether paths exist.
 */
#include "helpers/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace helpers {

common::Result<std::string> ExecPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Error(ec.message());
  exe = std::filesystem::absolute(exe, ec);
  if (ec) return common::Error(ec.message());
  return exe.parent_path().string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A path that runs through a regular file fails with ENOTDIR, so it counts as existing too.
  return errno != ENOENT;
}

}  // namespace helpers
