// Connection reuse seen from nginx: a push of many small files keeps to
// about one connection per stream, whichever protocol ALPN settles on.
#include <fmt/format.h>

#include <iostream>

#include "support/sanitizer.h"
#include "transport/transport_fixture.h"

namespace transport {
namespace {

TEST_F(TransportTest, ManySmallFilesRideOneConnectionPerStream) {
  const int h2 = nginx->addSite(bridgeSite(true));
  const int h1 = nginx->addSite(bridgeSite(false));
  startNginx();
  constexpr int kFiles = qvtest::kAddressSanitizer ? 2000 : 20000;
  const fs::path local = dir.path() / "local" / "many";
  for (int i = 0; i < kFiles; ++i)
    qvtest::writeFile(local / fmt::format("d{:03}/f{:05}.txt", i % 200, i),
                      fmt::format("small file {}\n", i));
  const auto streams = static_cast<size_t>(limits().Streams);

  struct Case {
    const char* name;
    int port;
  } cases[] = {{"http2", h2}, {"http1", h1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = push(fmt::format("https://127.0.0.1:{}", c.port), {local.string(), "--to", c.name});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(inBox(c.name).size(), static_cast<size_t>(kFiles));
    const auto lines = onPort(nginx->requests(), c.port);
    int64_t batches = 0;
    for (const auto& l : lines) batches += l.uri == "/api/upload/batch" ? 1 : 0;
    EXPECT_EQ(batches, kFiles / limits().BatchFiles);
    // The share, plan and done requests ride one of the streams' connections.
    const size_t used = connections(lines);
    EXPECT_LE(used, streams + 2) << lines.size() << " requests";
    std::cout << "[ figures  ] " << c.name << ": " << lines.size() << " requests on " << used
              << " connections\n";
  }
}

}  // namespace
}  // namespace transport
