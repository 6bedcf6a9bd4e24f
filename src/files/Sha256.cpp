#include "files/Sha256.h"

#include <cstdio>

#include "files/Printable.h"

namespace qencom::files {

std::string Sha256::HexDigest() {
  platform::Sha256Digest digest{};
  if (!engine_.Finish(digest)) return {};
  return HexDigits(digest.data(), digest.size());
}

std::optional<std::string> Sha256OfFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  Sha256 digest;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) digest.Update(chunk, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return digest.HexDigest();
}

}  // namespace qencom::files
