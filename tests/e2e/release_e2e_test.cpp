// A signed release as an organisation makes one: scripts/release.sh packages
// a dist folder (digest lines, signatures, the version file), the local
// bridge serves it as its builds folder, and a client built to trust a
// release key installs the asset signed with that key and refuses it
// unsigned or signed with another. The client is quorvel_testkey: the
// program built with the key the build folder made for its tests, as a
// release is built with the organisation's.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_info.h"
#include "commands/update_check.h"
#include "devbridge/server.h"
#include "hash/sha256.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/tls_ca.h"

namespace {

namespace fs = std::filesystem;
using qvtest::readFile;
using qvtest::runProgram;
using qvtest::writeFile;

constexpr const char* kOffered = "2000.01.01-0000000";

class ReleaseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    asset_ = qv::assetName();
    dist_ = dir_.path() / "dist";
    release_ = readFile(QUORVEL_BIN);  // the asset: the program as built here
    key_ = fs::path(QUORVEL_TEST_KEY_DIR) / "release-key.pem";
    pub_ = fs::path(QUORVEL_TEST_KEY_DIR) / "release-key.pub.pem";
    otherKey_ = dir_.path() / "other-key.pem";
    otherPub_ = dir_.path() / "other-key.pub.pem";
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", otherKey_.string()}).exitCode,
              0);
    ASSERT_EQ(openssl({"pkey", "-in", otherKey_.string(), "-pubout", "-out", otherPub_.string()})
                  .exitCode,
              0);
    layOutDist();
  }

  static qvtest::RunResult openssl(const std::vector<std::string>& args) {
    return runProgram(QUORVEL_OPENSSL_BIN, args);
  }
  // dist as the build leaves it: the asset and the version, nothing else.
  void layOutDist() {
    fs::remove_all(dist_);
    writeFile(dist_ / asset_, release_);
    writeFile(dist_ / "version", std::string(kOffered) + "\n");
  }
  // scripts/release.sh package on dist_, signing with key (empty: none).
  qvtest::RunResult package(const fs::path& key, std::vector<std::string> args = {"package"}) {
    qvtest::RunOptions o;
    o.env = {{"QUORVEL_DIST", dist_.string()},
             {"QUORVEL_RELEASE_BUILD", (dir_.path() / "release-build").string()}};
    o.unsetEnv = {"QUORVEL_UPDATE_PUBKEY"};
    if (key.empty())
      o.unsetEnv.push_back("QUORVEL_SIGNING_KEY");
    else
      o.env["QUORVEL_SIGNING_KEY"] = key.string();
    args.insert(args.begin(), QUORVEL_SOURCE_DIR "/scripts/release.sh");
    return runProgram("/bin/bash", args, o);
  }
  // Whether openssl finds the asset's .sig to be pub's signature over its
  // .sha256.
  bool verifies(const fs::path& pub) {
    return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub.string(), "-rawin", "-in",
                    (dist_ / (asset_ + ".sha256")).string(), "-sigfile",
                    (dist_ / (asset_ + ".sig")).string()})
               .exitCode == 0;
  }

  qvtest::TempDir dir_;
  std::string asset_, release_;
  fs::path dist_, key_, pub_, otherKey_, otherPub_;
};

TEST_F(ReleaseE2E, PackageWritesDigestLinesAndSignaturesThatVerify) {
  auto r = package(key_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dist_ / (asset_ + ".sha256")), qv::sha256Hex(release_) + "  " + asset_ + "\n");
  EXPECT_EQ(readFile(dist_ / (asset_ + ".sig")).size(), 64u);
  EXPECT_TRUE(verifies(pub_));
  EXPECT_FALSE(verifies(otherPub_));
  EXPECT_NE(r.out.find(asset_ + "  " + std::to_string(release_.size()) + " bytes, signed"),
            std::string::npos)
      << r.out;

  // Without a key nothing is made for partners, whether built or packaged,
  // unless it is plainly for tests (and then only built, under names no
  // client asks for); what the signed run left stays as it was.
  const std::string signedLine = readFile(dist_ / (asset_ + ".sha256"));
  const std::string sig = readFile(dist_ / (asset_ + ".sig"));
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {"package without a key", {"package"}, "release: no QUORVEL_SIGNING_KEY: "},
      {"build without a key", {}, "release: no QUORVEL_SIGNING_KEY: "},
      {"package for tests",
       {"package", "--unsigned-for-tests"},
       "release: package signs the assets in dist/: give QUORVEL_SIGNING_KEY"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    r = package("", c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(readFile(dist_ / (asset_ + ".sha256")), signedLine);
    EXPECT_EQ(readFile(dist_ / (asset_ + ".sig")), sig);
    std::vector<std::string> made;  // the signed run left the public key there
    for (const auto& e : fs::directory_iterator(dir_.path() / "release-build"))
      made.push_back(e.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"release-key.pub.pem"}) << "a build was begun";
  }
  EXPECT_NE(r.err.find("--unsigned-for-tests"), std::string::npos);

  // An asset built for tests is never signed for partners.
  writeFile(dist_ / "quorvel-linux-amd64-unsigned-for-tests", release_);
  r = package(key_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("quorvel-linux-amd64-unsigned-for-tests was built for tests only"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dist_ / "quorvel-linux-amd64-unsigned-for-tests.sig"));
  fs::remove(dist_ / "quorvel-linux-amd64-unsigned-for-tests");

  // What it refuses to package.
  r = package(pub_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is not an Ed25519 private key"), std::string::npos) << r.err;
  fs::remove(dist_ / "version");
  r = package(key_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("version is missing"), std::string::npos) << r.err;
}

TEST_F(ReleaseE2E, AClientThatTrustsTheKeyInstallsOnlyWhatItSigned) {
  const qvtest::TlsFiles tls = qvtest::makeTestCa(dir_.path() / "tls");
  ASSERT_FALSE(tls.caCert.empty()) << "openssl could not make the test CA";
  // The version comes from dist/version, as the release script wrote it.
  auto srv = qvtest::TestBridge(dir_.path() / "bridge").tls(tls).builds(dist_).start();
  ASSERT_TRUE(srv);
  const fs::path exe = dir_.path() / "bin" / "quorvel";
  qvtest::RunOptions o;
  o.env = {{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
           {"QUORVEL_URL", srv->url()},
           {"SSL_CERT_FILE", tls.caCert}};

  struct Case {
    const char* name;
    fs::path key;     // release.sh signs with it; empty: signed, then the .sig removed
    std::string err;  // empty: installed
  } cases[] = {
      {"unsigned", "",
       "error: the download of " + asset_ + " has no signature: refusing to install it\n"},
      {"signed with another key", otherKey_,
       "error: the download of " + asset_ +
           " does not carry a valid signature of this build's release key: refusing to install "
           "it\n"},
      {"signed with the release key", key_, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layOutDist();
    auto p = package(c.key.empty() ? key_ : c.key);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    if (c.key.empty()) fs::remove(dist_ / (asset_ + ".sig"));
    fs::remove_all(exe.parent_path());
    fs::create_directories(exe.parent_path());
    fs::copy_file(QUORVEL_TESTKEY_BIN, exe);
    const std::string client = readFile(exe);

    auto r = runProgram(exe.string(), {"update"}, o);
    if (c.err.empty()) {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(std::string("updated to ") + kOffered + "\n")) << r.out;
      EXPECT_TRUE(readFile(exe) == release_) << "the executable is not the release's asset";
      EXPECT_TRUE(readFile(exe.string() + ".old") == client);
      auto v = runProgram(exe.string(), {"version"});
      EXPECT_EQ(v.out, std::string("quorvel ") + qv::kVersion + "\n");
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(readFile(exe) == client) << "the executable changed";
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(exe.parent_path()))
        names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"quorvel"});
    }
  }
  srv->stop();
}

}  // namespace
