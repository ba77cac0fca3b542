#pragma once
#include <string>
#include <string_view>

namespace qv {

// Double-quoted text with backslash escapes, as Go's %q writes it: printable
// UTF-8 stays, \a \b \f \n \r \t \v \\ \" are escaped, other control
// characters become \xNN (below 0x80) or \uNNNN, invalid bytes become \xNN.
std::string goQuote(std::string_view s);

}  // namespace qv
