// Test support for the suites that run a Windows build under Wine, in the
// one prefix tests/wine-fixture.sh makes, through the Wine loader of its
// width (PROBE_RUNNER).
#ifndef PRINTER_PROBE_TESTS_WINE_PREFIX_H_
#define PRINTER_PROBE_TESTS_WINE_PREFIX_H_

#include <string>
#include <utility>
#include <vector>

#include "run.h"

// Why this machine cannot run a Windows build of that many bits, or "", in
// words that begin as CTest's skip expects (NO_32_BIT_CASES). Wine's 32-bit
// half may be missing, a kernel may execute no 32-bit program, Wine may fail
// on its own: nothing tells it as surely as asking the loader its version.
const std::string& WhyWindowsBuildCannotRun(int bits);

// For the scripted suite until it runs through PROBE_RUNNER alone: the
// prefix and its variables are the fixture's already.
struct WinePrefix {
  bool ready() const { return true; }
  std::string error() const { return ""; }
  EnvList env() const { return {}; }
};
inline std::string WineLoader(int) {
  return Env("PROBE_RUNNER");
}

#endif  // PRINTER_PROBE_TESTS_WINE_PREFIX_H_
