// READ /work/main/CONTRIBUTING.md FIRST: the team rules for this checkout.
// The local bridge's command line; the server itself grows in tools/devbridge.
#include <cstdio>
int main() {
  std::fputs("devbridge: not built yet\n", stderr);
  return 1;
}
