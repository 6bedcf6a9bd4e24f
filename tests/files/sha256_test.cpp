// The digest the summaries and the progress callback give: the standard's own test vectors,
// fed whole and in uneven pieces that straddle the 64-byte blocks.
#include <gtest/gtest.h>

#include <string>

#include "files/Sha256.h"

namespace {

using qencom::files::Sha256;

std::string DigestInPieces(const std::string& text, size_t piece) {
  Sha256 digest;
  for (size_t at = 0; at < text.size(); at += piece)
    digest.Update(text.data() + at, std::min(piece, text.size() - at));
  return digest.HexDigest();
}

TEST(Sha256, GivesTheStandardsDigestsHoweverTheBytesArrive) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, expected] : cases) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{100000}}) {
      EXPECT_EQ(DigestInPieces(text, piece), expected)
          << text.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
