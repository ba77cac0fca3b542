// Whether this test binary was built with AddressSanitizer. Such a build runs
// several times slower, so the largest data sets shrink under it: the same
// paths run, on fewer files.
#pragma once

namespace qvtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace qvtest
