// A push under --limit lowers its client's stall floor to what the limit
// leaves each of its streams, so that a transfer the limit slows is never
// taken for a peer that trickles; without a limit the floor stays.
#include <gtest/gtest.h>

#include "integration/push_fixture.h"
#include "transfer/part_runner.h"

namespace pushtest {
namespace {

TEST_F(PushFixture, ALimitLowersTheStallFloor) {
  put("данные/a – b.txt", "hello €\n");
  put("данные/big.bin", bytesOf(9000, 1));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int64_t floor;
  } cases[] = {
      {"no limit", {}, qv::HttpOptions{}.stallFloor},
      // 6 streams, each with up to 3 parts in flight: 18 requests at once.
      {"--limit 1k",
       {"--limit", "1k"},
       qv::stallFloorFor(1000, 6 * qv::partWorkers(6), qv::HttpOptions{}.stallTimeout,
                         qv::HttpOptions{}.stallFloor)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    std::vector<std::string> args = {local().string(), "--to", std::string("t ") + c.name};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    qv::TransferEnv env{*clockp, *pausep, console, qv::fixedClient(cl), qv::localFileSystem()};
    const qv::Status s = qv::runPush({}, args, env);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(cl->stallFloor(), c.floor);
  }
  EXPECT_LT(cases[1].floor, cases[0].floor) << "the case shows nothing";
}

}  // namespace
}  // namespace pushtest
