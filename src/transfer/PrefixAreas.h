// Where the prefix exchange keeps the records it received: the three areas of
// Transfer::FPrefix.
#pragma once

#include <cstddef>

namespace qencom::prefix {

constexpr size_t kWorkArea = 0;     // first record, with the size and count of the request
constexpr size_t kFirstArea = 1;    // first record as received (kinds 'S' and 'B')
constexpr size_t kRequestArea = 2;  // the request, or the second record of a both-ways exchange

}  // namespace qencom::prefix
