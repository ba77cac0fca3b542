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
#include "core/sha256.h"
#include "devbridge/server.h"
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
  qvtest::RunResult package(const fs::path& key) {
    qvtest::RunOptions o;
    o.env = {{"QUORVEL_DIST", dist_.string()},
             {"QUORVEL_RELEASE_BUILD", (dir_.path() / "release-build").string()}};
    o.unsetEnv = {"QUORVEL_UPDATE_PUBKEY"};
    if (key.empty())
      o.unsetEnv.push_back("QUORVEL_SIGNING_KEY");
    else
      o.env["QUORVEL_SIGNING_KEY"] = key.string();
    return runProgram("/bin/bash", {QUORVEL_SOURCE_DIR "/scripts/release.sh", "package"}, o);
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

  // Packaged again without a key: the signature of the last run goes.
  r = package("");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(dist_ / (asset_ + ".sig")));
  EXPECT_NE(r.err.find("no QUORVEL_SIGNING_KEY: the assets carry no signature"), std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(dist_ / (asset_ + ".sha256")), qv::sha256Hex(release_) + "  " + asset_ + "\n");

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
    fs::path key;     // release.sh signs with it; empty: no signing key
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
    auto p = package(c.key);
    ASSERT_EQ(p.exitCode, 0) << p.err;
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
