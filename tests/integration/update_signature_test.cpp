// Signed updates, in-process against the local bridge over https: a client
// that trusts a release key installs only a build whose .sig is that key's
// signature over the build's digest line, and refuses any other before
// anything is moved; a client without a key refuses before it asks the
// bridge anything. The keys are made here, so the client is given its key
// as a parameter.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "commands/update_signature.h"
#include "integration/update_fixture.h"
#include "support/tempdir.h"

namespace {

using qvtest::readFile;
using qvtest::writeFile;

using qvtest::TestKey;

using UpdateSignature = qvtest::UpdateFixture;

TEST_F(UpdateSignature, OnlyTheReleaseKeysSignatureOverThisBuildInstalls) {
  const TestKey trusted, other, notEd25519("EC");
  ASSERT_FALSE(trusted.publicPem().empty());
  ASSERT_FALSE(notEd25519.publicPem().empty());
  const std::string asset = qv::assetName();
  const std::string digest = qv::sha256Hex(build_);
  // What a release signs: the digest line, as sha256sum writes it.
  auto line = [](const std::string& name, const std::string& hex) {
    return hex + "  " + name + "\n";
  };
  const std::string good = trusted.sign(line(asset, digest));
  ASSERT_EQ(good.size(), qv::kSignatureBytes);
  std::string flipped = good;
  flipped[10] ^= 0x01;

  const std::string noSig =
      "the download of " + asset + " has no signature: refusing to install it";
  const std::string invalid = "the download of " + asset +
                              " does not carry a valid signature of this build's release key: "
                              "refusing to install it";
  const std::string malformed = "the signature of " + asset + " is malformed ";
  const std::string noKey =
      "this build trusts no release key, so it cannot tell a genuine update from a program that "
      "the bridge serves in its place: refusing to update. Ask your organisation for a signed "
      "release of quorvel and install that instead";
  struct Case {
    const char* name;
    std::string key;                 // the client's; empty: none
    std::optional<std::string> sig;  // the .sig the bridge serves; none: 404
    std::string err;                 // empty: installed; else the error
  } cases[] = {
      {"signed by the release key", trusted.publicPem(), good, ""},
      {"no signature", trusted.publicPem(), std::nullopt, noSig},
      {"signed by another key", trusted.publicPem(), other.sign(line(asset, digest)), invalid},
      {"signed for another system's asset", trusted.publicPem(),
       trusted.sign(line("quorvel-windows-amd64.exe", digest)), invalid},
      {"signed for other bytes", trusted.publicPem(),
       trusted.sign(line(asset, qv::sha256Hex(build_ + "x"))), invalid},
      {"signed over the build itself, not its line", trusted.publicPem(), trusted.sign(build_),
       invalid},
      {"one bit changed", trusted.publicPem(), flipped, invalid},
      {"one byte short", trusted.publicPem(), good.substr(0, 63),
       malformed + "(63 bytes where an Ed25519 signature has 64): refusing to install it"},
      {"empty", trusted.publicPem(), "",
       malformed + "(0 bytes where an Ed25519 signature has 64): "
                   "refusing to install it"},
      {"its hex text instead of its bytes", trusted.publicPem(),
       qv::sha256Hex(good) + qv::sha256Hex(good),
       malformed + "(128 bytes where an Ed25519 signature has 64): refusing to install it"},
      {"far too long", trusted.publicPem(), std::string(1 << 20, 'x'),
       malformed + "(over 512 bytes where an Ed25519 signature has 64): refusing to install it"},
      {"the client's key is no Ed25519 key", notEd25519.publicPem(), good,
       "the release key of this build is not an Ed25519 public key: refusing to install " + asset},
      // Without a key nothing can be told apart: not even the version is
      // asked for.
      {"no key, signed by the release key", "", good, noKey},
      {"no key, no signature", "", std::nullopt, noKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : namesIn(bin_)) std::filesystem::remove(bin_ / n);
    writeFile(exe_, kOriginal);
    std::filesystem::remove(builds_ / (asset + ".sig"));
    if (c.sig) writeFile(builds_ / (asset + ".sig"), *c.sig);
    srv_->log().clear();
    console_.clear();

    auto st = update(qv::localFileSystem(), c.key);
    int sigAsked = 0;
    for (const auto& e : srv_->log().entries())
      if (e.path.ends_with(".sig")) ++sigAsked;
    EXPECT_EQ(sigAsked, c.key.empty() ? 0 : 1);
    if (c.key.empty()) {
      EXPECT_TRUE(srv_->log().entries().empty()) << "the bridge was asked";
      EXPECT_EQ(console_.outText(), "");
    }
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(readFile(exe_) == build_) << "the executable is not the new build";
      EXPECT_EQ(readFile(bin_ / "quorvel.old"), kOriginal);
      EXPECT_TRUE(console_.outText().ends_with(fmt::format("updated to {}\n", kOffered)))
          << console_.outText();
      continue;
    }
    ASSERT_FALSE(st) << "installed";
    EXPECT_EQ(st.error().message(), c.err);
    // Refused before anything moved: the executable as it was, and no
    // download, old executable or temporary name beside it.
    EXPECT_EQ(readFile(exe_), kOriginal);
    EXPECT_EQ(namesIn(bin_), std::set<std::string>{"quorvel"});
    EXPECT_EQ(console_.outText().find("updated to"), std::string::npos);
  }
}

}  // namespace
