// How many columns of a terminal a text takes, and a name cut to a number of columns: a name
// as Printable shows it (printable UTF-8, \xNN escapes, a doubled backslash) is cut between
// characters and escapes, never inside one, and by the columns it takes, not its bytes.
#pragma once

#include <cstddef>
#include <string>

namespace qencom::host {

// Columns of text on a terminal: wide (East Asian, emoji) characters take two, combining marks
// none, every other character one.
size_t DisplayWidth(const std::string& text);

// shown within columns: unchanged when it fits, else its start and its end (where the
// extension is) around "...".
std::string FitToColumns(const std::string& shown, size_t columns);

}  // namespace qencom::host
