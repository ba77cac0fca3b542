/*
 * Runs parseLoginArgs over a table of argument lists with one fixed default address and compares
 * the address, token and token flag it returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/login_args.h"

namespace qv {
namespace {

TEST(LoginArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string url, token;
    bool have;
  } cases[] = {
      {{"https://b.example/#qvb_abc"}, "https://b.example", "qvb_abc", true},
      {{"https://b.example#qvb_abc#rest"}, "https://b.example", "qvb_abc", true},
      {{"--url=https://x.example//"}, "https://x.example/", "", false},
      {{"qvb_tok"}, "https://default.example", "qvb_tok", true},
      {{"qvb_one", "qvb_two"}, "https://default.example", "qvb_two", true},
      {{"hello", "qvb", "HTTPS://b#qvb_x"}, "https://default.example", "", false},
      {{"https://b.example/#qvb_abc", "--url=https://c.example"},
       "https://c.example",
       "qvb_abc",
       true},
  };
  for (const auto& c : cases) {
    auto la = parseLoginArgs(c.args, "https://default.example");
    EXPECT_EQ(la.url, c.url) << c.args[0];
    EXPECT_EQ(la.token, c.token) << c.args[0];
    EXPECT_EQ(la.haveToken, c.have) << c.args[0];
  }
}

}  // namespace
}  // namespace qv
