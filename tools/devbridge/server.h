#pragma once
// The local bridge: a real HTTP server speaking the bridge API from the
// server side, for tests, the demo and benchmarks.
namespace devbridge {}
