#pragma once
#include <string>
#include <string_view>

namespace qv {

// Double-quoted text with backslash escapes, as Go's %q writes it: printable
// UTF-8 stays, \a \b \f \n \r \t \v \\ \" are escaped, other control
// characters become \xNN (below 0x80) or \uNNNN, invalid bytes become \xNN.
std::string goQuote(std::string_view s);

// Text from elsewhere (the bridge, a file name) made safe to write to a
// terminal: every character that goQuote escapes for being unprintable is
// escaped the same way (ESC becomes \x1b, BEL \a, CR \r, a C1 control or a
// bidirectional override \uNNNN, an invalid byte \xNN), so that no escape
// sequence reaches the terminal. Everything else stays as it is, quotes and
// backslashes included, and no quotes are added: text with nothing to
// escape comes back unchanged.
std::string escapeControls(std::string_view s);

}  // namespace qv
