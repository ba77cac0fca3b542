#pragma once
// What the local bridge's server has seen of connections, for tests and
// benchmarks that check how a client uses them.
#include <cstdint>

namespace devbridge::http {

// Since the server was made: every accepted connection, the TLS handshakes
// that completed, and those of them that resumed an earlier session (a
// ticket the client brought back) instead of doing a full handshake.
struct ConnectionCounts {
  int64_t accepted = 0;
  int64_t handshakes = 0;
  int64_t resumed = 0;
};

}  // namespace devbridge::http
