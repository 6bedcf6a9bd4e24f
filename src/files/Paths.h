// Paths as the file layer takes them apart: the system's own separator and '/', which every
// system the library runs on accepts.
#pragma once

#include <filesystem>
#include <string>

namespace qencom::files {

inline bool IsSeparator(char c) {
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

// The path without the separators that end it; the root stays itself.
inline std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// The last part of a path, trailing separators aside.
inline std::string LastPart(const std::string& path) {
  const std::string name = WithoutTrailingSeparators(path);
  for (size_t at = name.size(); at-- > 0;)
    if (IsSeparator(name[at])) return name.substr(at + 1);
  return name;
}

// The directory part of a path: "." for a bare name, "/" for a name in the root.
inline std::string DirectoryOf(const std::string& path) {
  for (size_t at = path.size(); at-- > 0;)
    if (IsSeparator(path[at])) return at == 0 ? path.substr(0, 1) : path.substr(0, at);
  return ".";
}

}  // namespace qencom::files
