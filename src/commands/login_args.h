#pragma once
// The arguments of login: "--url=", login links and bare tokens.
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kTokenPrefix = "qvb_";

struct LoginArgs {
  std::string url;
  std::string token;
  bool haveToken = false;
  // Every token the arguments held, those a later one replaced included:
  // all of them are secrets to keep out of sight.
  std::vector<std::string> tokensSeen;
};

// Looks at each argument in order; later ones replace what earlier ones set.
// Anything that is neither "--url=...", a link "http...#qvb_..." nor a token
// is ignored.
LoginArgs parseLoginArgs(const std::vector<std::string>& args, std::string url);

}  // namespace qv
