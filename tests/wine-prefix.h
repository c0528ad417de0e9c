// Test support for the suites that run a Windows build under Wine, in the
// one prefix tests/wine-fixture.sh makes, through the Wine loader of its
// width (PROBE_RUNNER).
#ifndef PRINTER_PROBE_TESTS_WINE_PREFIX_H_
#define PRINTER_PROBE_TESTS_WINE_PREFIX_H_

#include <string>

// Why this machine cannot run a Windows build of that many bits, or "", in
// words that begin as CTest's skip expects (NO_32_BIT_CASES). Wine's 32-bit
// half may be missing, a kernel may execute no 32-bit program, Wine may fail
// on its own: nothing tells it as surely as asking the loader its version.
const std::string& WhyWindowsBuildCannotRun(int bits);

#endif  // PRINTER_PROBE_TESTS_WINE_PREFIX_H_
