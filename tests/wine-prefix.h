// Test support: whether this machine can run a Windows build under Wine.
// The suites that do run in one prefix, made once for the whole test run
// (tests/wine-fixture.sh), with PROBE_RUNNER naming the Wine loader of the
// build's width.
#ifndef PRINTER_PROBE_TESTS_WINE_PREFIX_H_
#define PRINTER_PROBE_TESTS_WINE_PREFIX_H_

#include <string>

// Why this machine cannot run a Windows build of that many bits, or "" when
// it can; every reason begins with the words CTest counts as a skip
// (NO_32_BIT_CASES, from tests/CMakeLists.txt). Wine's 32-bit half may not
// be installed, some kernels execute no 32-bit program at all, and Wine may
// fail on its own: tried once, by asking the loader its version, as nothing
// else tells it as surely.
const std::string& WhyWindowsBuildCannotRun(int bits);

#endif  // PRINTER_PROBE_TESTS_WINE_PREFIX_H_
