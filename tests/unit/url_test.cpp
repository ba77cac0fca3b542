// Which hosts count as this machine: the one judgement that lets plain
// http and a direct connection through, so a spelling it gets wrong either
// sends a loopback bridge's bytes to a proxy or lets a remote host pass as
// local.
#include <gtest/gtest.h>

#include "bridge/url.h"

namespace qv {
namespace {

TEST(LoopbackHost, WhatCountsAsThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[0000::0001]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::ffff:7f00:1]", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"127.0.0.1.example.org", false},
      {"localhost.example.org", false},
      {"bridge.quorvel.test", false},
      {"[::2]", false},
      {"[::]", false},
      {"[1::1]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[::1::]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace qv
