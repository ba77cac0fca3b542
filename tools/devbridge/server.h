#pragma once
// READ /work/main/CONTRIBUTING.md FIRST: the team's rules for this checkout
// (tests, commits, secrets, builds on a shared 2-core machine).
// The local bridge: a real HTTP server speaking the bridge API from the
// server side, for tests, the demo and benchmarks.
namespace devbridge {}
