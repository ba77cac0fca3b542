// A slow link, with the real clock: the push held to a rate by --limit, the
// pull behind a front end that sends at a fixed rate. The progress line must
// move while the one large part is under way (not only when it ends), and
// its time estimate must fit the rate.
#include <fmt/format.h>

#include <iostream>
#include <map>
#include <random>
#include <regex>

#include "transport/transport_fixture.h"

namespace transport {
namespace {

struct ProgressLine {
  double percent = 0;
  double speed = 0;  // bytes per second, as shown
  int64_t eta = -1;  // seconds; -1: none shown
};

// The progress lines among what the reporter wrote on standard error, e.g.
// " 42.5%  1.5 MB of 3.5 MB  0/1 files  1.0 MB/s  eta 2s".
std::vector<ProgressLine> progressLines(const std::string& err) {
  static const std::regex line(
      R"(^\s*(\d+\.\d)%.*\s(\d+(?:\.\d)?) (B|kB|MB|GB)/s(?:  eta (?:(\d+)h)?(?:(\d+)m)?(\d+)s)?$)");
  static const std::map<std::string, double> unit{{"B", 1}, {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}};
  std::vector<ProgressLine> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t next = err.find("\r\033[K", pos + 1);
    std::string piece = err.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (piece.starts_with("\r\033[K")) piece = piece.substr(4);
    std::smatch m;
    if (std::regex_match(piece, m, line)) {
      ProgressLine p;
      p.percent = std::stod(m[1]);
      p.speed = std::stod(m[2]) * unit.at(m[3]);
      if (m[6].matched)
        p.eta = (m[4].matched ? std::stoll(m[4]) * 3600 : 0) +
                (m[5].matched ? std::stoll(m[5]) * 60 : 0) + std::stoll(m[6]);
      out.push_back(p);
    }
    if (next == std::string::npos) break;
    pos = next;
  }
  return out;
}

TEST_F(TransportTest, SlowLinkKeepsProgressMovingWithinALargePart) {
  const int normal = nginx->addSite(bridgeSite());
  const int slow = nginx->addSite(bridgeSite(true, "    limit_rate 1000k;\n"));
  startNginx();
  // One part of 3.5 MB (parts of this account are 4 MiB).
  std::string big(3500000, '\0');
  std::mt19937 rng(11);
  for (auto& b : big) b = static_cast<char>(rng());
  const fs::path local = dir.path() / "local" / "slow";
  qvtest::writeFile(local / "big.bin", big);
  auto put = srv->putFile(kBigPartsToken, Box::out, "slow-out/big.bin", big);
  ASSERT_TRUE(put) << put.error().message();

  struct Case {
    const char* name;
    double rate;  // bytes per second
    std::function<qv::Status()> run;
  } cases[] = {
      {"push held by --limit", 1e6,
       [&] {
         return push(fmt::format("https://127.0.0.1:{}", normal), {local.string(), "--limit", "1M"},
                     &qv::realClock(), kBigPartsToken);
       }},
      {"pull behind a front end that sends slowly", 1000 * 1024,
       [&] {
         return pull(fmt::format("https://127.0.0.1:{}", slow),
                     {(dir.path() / "pulled").string(), "--from", "slow-out"}, &qv::realClock(),
                     kBigPartsToken);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_TRUE(st) << st.error().message();
    const auto lines = progressLines(console.errText());
    std::vector<ProgressLine> moving;
    for (const auto& l : lines)
      if (l.percent > 0 && l.percent < 100) moving.push_back(l);
    ASSERT_GE(moving.size(), 4u) << console.errText();
    double last = 0;
    std::set<double> seen;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_GE(lines[i].percent, last) << "line " << i;
      last = lines[i].percent;
    }
    for (size_t i = 0; i < moving.size(); ++i) {
      seen.insert(moving[i].percent);
      if (i == 0) continue;  // no rate is known before the second report
      ASSERT_GE(moving[i].eta, 0) << "line " << i << " shows no estimate";
      // At most a few times what the rest takes at the link's rate.
      const double rest = (100 - moving[i].percent) / 100 * static_cast<double>(big.size());
      EXPECT_LE(static_cast<double>(moving[i].eta), 3 * rest / c.rate + 2)
          << "line " << i << " at " << moving[i].percent << "%";
      // Once the start is behind, the speed the estimate rests on is the
      // link's (a push's limiter lets its first second go at once, which
      // the smoothed speed carries for a while).
      if (moving[i].percent >= 50) {
        EXPECT_GE(moving[i].speed, c.rate / 3) << "line " << i;
        EXPECT_LE(moving[i].speed, c.rate * 3) << "line " << i;
      }
    }
    // The counters moved in several steps inside the one part.
    EXPECT_GE(seen.size(), 4u);
    std::string shown;
    for (const auto& l : moving)
      shown += fmt::format(" {:.1f}%/{:.0f}kB/s/{}s", l.percent, l.speed / 1e3, l.eta);
    std::cout << "[ figures  ] " << c.name << ": percent/speed/estimate" << shown << "\n";
  }
  EXPECT_EQ(treeDiff({{"big.bin", big}}, readTree(dir.path() / "pulled")), "");
  EXPECT_EQ(treeDiff({{"big.bin", big}}, readTree(srv->filePath(kBigPartsToken, Box::in, "slow"))),
            "");
}

}  // namespace
}  // namespace transport
