#pragma once
// A read-only file set compiled into the executable.
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace web {

struct EmbeddedFile {
  std::string_view path;  // "static/css/basic.css": relative, '/'-separated
  std::string_view data;
};

class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);
  // path without a leading slash; null when there is no such file.
  const EmbeddedFile* Find(std::string_view path) const;
  // True for "" (the root) and for every folder that holds a file.
  bool IsDir(std::string_view path) const;
  std::vector<std::string> Paths() const;

 private:
  std::unordered_map<std::string_view, const EmbeddedFile*> files_;
  std::unordered_set<std::string> dirs_;
};

}  // namespace web
