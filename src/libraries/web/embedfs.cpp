/*
 * Indexes a compiled-in file list by path and derives its folders; the index holds views and
 * pointers into that list, which must therefore outlive it.
 */
#include "web/embedfs.hpp"

namespace web {

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) {
  dirs_.insert("");
  for (const EmbeddedFile& f : files) {
    files_.emplace(f.path, &f);
    // "static/css/basic.css" adds "static" and "static/css"; the set drops repeats from sibling
    // files.
    for (std::size_t slash = f.path.find('/'); slash != std::string_view::npos;
         slash = f.path.find('/', slash + 1)) {
      dirs_.emplace(f.path.substr(0, slash));
    }
  }
}

const EmbeddedFile* EmbeddedFS::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

bool EmbeddedFS::IsDir(std::string_view path) const { return dirs_.contains(std::string(path)); }

}  // namespace web

namespace web {

std::vector<std::string> EmbeddedFS::Paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, file] : files_) out.emplace_back(path);
  return out;
}

}  // namespace web
