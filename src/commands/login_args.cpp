/*
 * Reads the login arguments in one pass, so the last one that sets the URL or the token wins. A
 * login link sets both, while a bare token leaves the URL as it was.
 */
#include "commands/login_args.h"

namespace qv {
namespace {

// Only one slash goes: "a//" becomes "a/".
std::string dropOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

LoginArgs parseLoginArgs(const std::vector<std::string>& args, std::string url) {
  LoginArgs la;
  la.url = std::move(url);
  const std::string prefix = kTokenPrefix;
  for (const auto& a : args) {
    if (a.starts_with("--url=")) {
      la.url = dropOneSlash(a.substr(6));
      continue;
    }
    if (a.starts_with("http") && a.find("#" + prefix) != std::string::npos) {
      size_t hash = a.find('#');
      {
        la.url = dropOneSlash(a.substr(0, hash));
        // A second '#' ends the token: "#qvb_ab#x" gives "qvb_ab".
        size_t next = a.find('#', hash + 1);
        la.token =
            a.substr(hash + 1, next == std::string::npos ? std::string::npos : next - hash - 1);
        la.haveToken = true;
        la.tokensSeen.push_back(la.token);
        continue;
      }
    }
    if (a.size() >= 4 && a.starts_with(prefix)) {
      la.token = a;
      la.haveToken = true;
      la.tokensSeen.push_back(a);
    }
  }
  return la;
}

}  // namespace qv
