#pragma once
// Builds signed as a release signs them, with the throwaway release key the
// build folder made for its tests (the key quorvel_testkey trusts), for the
// tests that run update as a user does.
#include <filesystem>
#include <string>

#include "hash/sha256.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace qvtest {

// The public half of the tests' release key, in PEM.
inline std::string testReleaseKeyPem() {
  return readFile(std::filesystem::path(QUORVEL_TEST_KEY_DIR) / "release-key.pub.pem");
}

// Puts `build` at builds/asset with its digest line in asset.sha256 and,
// when `sign`, the test key's signature over that line in asset.sig (what
// scripts/release.sh package writes). False when openssl failed.
inline bool putSignedBuild(const std::filesystem::path& builds, const std::string& asset,
                           const std::string& build, bool sign = true) {
  const std::filesystem::path a = builds / asset;
  writeFile(a, build);
  const std::filesystem::path line = builds / (asset + ".sha256");
  writeFile(line, qv::sha256Hex(build.data(), build.size()) + "  " + asset + "\n");
  std::filesystem::remove(builds / (asset + ".sig"));
  if (!sign) return true;
  const std::string key = std::string(QUORVEL_TEST_KEY_DIR) + "/release-key.pem";
  return runProgram(QUORVEL_OPENSSL_BIN,
                    {"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", line.string(), "-out",
                     (builds / (asset + ".sig")).string()})
             .exitCode == 0;
}

}  // namespace qvtest
