// status, ls and verify on surroundings a test gives: a client of the local
// bridge, a captured console and, for verify, a file system with faults.
#include <gtest/gtest.h>

#include <cerrno>

#include "commands/bridge_commands.h"
#include "commands/bridge_summary.h"
#include "integration/push_fixture.h"
#include "support/fault_fs.h"

namespace pushtest {
namespace {

class BridgeCommands : public PushFixture {
 public:
  qv::TransferEnv env(qv::FileSystem& fs) {
    return qv::TransferEnv{clock(), pause(), console, qv::fixedClient(client()), fs};
  }
};

TEST_F(BridgeCommands, StatusAndLsWriteToTheGivenConsole) {
  put("папка €/データ.txt", "12345");
  ASSERT_TRUE(push({local().string(), "--to", "дом 1"}));

  qv::TransferEnv e = env(qv::localFileSystem());
  console.clear();
  ASSERT_TRUE(qv::runStatus({}, {}, e));
  EXPECT_NE(console.outText().find(srv->url()), std::string::npos) << console.outText();
  EXPECT_NE(console.outText().find(qv::formatTransferLine(smallLimits())), std::string::npos)
      << console.outText();

  console.clear();
  ASSERT_TRUE(qv::runLs({}, {"--sent", "дом 1/папка €"}, e));
  EXPECT_NE(console.outText().find("5 B  дом 1/папка €/データ.txt\n"), std::string::npos)
      << console.outText();
  // Without --sent a share that can download lists its box "out", empty here.
  console.clear();
  ASSERT_TRUE(qv::runLs({}, {}, e));
  EXPECT_EQ(console.outText(), "(empty)\n");
}

// A local file verify cannot read never counts as verified: it differs.
TEST_F(BridgeCommands, VerifyReadsThroughTheGivenFileSystem) {
  put("папка €/ok – 1.txt", "good bytes");
  put("папка €/сломан 😀.txt", "bytes the disk will not give back");
  ASSERT_TRUE(push({local().string(), "--to", "v"}));

  qvtest::FaultFs faulty;
  faulty.fail(qvtest::FsCall::read, EIO, "сломан");
  qv::TransferEnv e = env(faulty);
  console.clear();
  const qv::Status s = qv::runVerify({}, {local().string(), "--to", "v"}, e);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), qv::ErrorKind::filesFailed) << s.error().message();
  EXPECT_GT(faulty.fired(qvtest::FsCall::read), 0);
  EXPECT_EQ(console.outText(), "differs: v/папка €/сломан 😀.txt\n");
  EXPECT_NE(console.errText().find("1 verified, 1 differ, 0 missing"), std::string::npos)
      << console.errText();

  // The same tree read whole verifies.
  qv::TransferEnv whole = env(qv::localFileSystem());
  console.clear();
  const qv::Status again = qv::runVerify({}, {local().string(), "--to", "v"}, whole);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(console.outText(), "");
}

}  // namespace
}  // namespace pushtest
