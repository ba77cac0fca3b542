#pragma once
// Permission checks as an ordinary user would meet them.
#include <functional>

namespace qvtest {

// Runs f as an unprivileged user when the tests run as root (in a child
// process, since the switch cannot be undone), so that permission bits take
// effect; otherwise runs it directly. Failures inside f fail the test. What
// f reads must be reachable by others: TempDir's folder is.
void runUnprivileged(const std::function<void()>& f);

}  // namespace qvtest
