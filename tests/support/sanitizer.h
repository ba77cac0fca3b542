// Whether this test binary was built with AddressSanitizer. Such a build runs
// several times slower, so the largest data sets shrink under it: the same
// paths run, on fewer files. Also whether it was built with ThreadSanitizer,
// whose shadow memory counts in what a test measures of its own peak.
#pragma once

namespace qvtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace qvtest
