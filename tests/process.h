// Test support: runs a program to its end and keeps all it wrote.
#ifndef PRINTER_PROBE_TESTS_PROCESS_H_
#define PRINTER_PROBE_TESTS_PROCESS_H_

#include <string>
#include <utility>
#include <vector>

#include "run.h"

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // added to ours
  long long addressSpaceLimit = 0;                       // bytes; 0 leaves it alone
  int timeoutSeconds = 120;
  enum class Stdout { kCaptured, kClosed, kReaderGone } stdoutTo = Stdout::kCaptured;
  std::string program;  // for RunProbe, in place of PRINTER_PROBE
};

struct ProcessResult {
  std::string out;
  std::string err;
  bool exited = false;  // false: killed by a signal, or by the timeout
  int status = -1;      // the exit status when it exited
  bool timedOut = false;
  long maxRssKb = 0;  // the child's peak resident memory
};

// The child runs in a session of its own, with no controlling terminal and
// standard input from /dev/null, as under CI.
ProcessResult RunProcess(const ProcessOptions& options);

// printer-probe as the suites run it, against the scheduler at server:
// PRINTER_PROBE names it, and PROBE_RUNNER may wrap it (valgrind), run in
// turn by options.argv when that is given (nsenter, say). An empty server
// leaves CUPS_SERVER as it is, for libcups to look further.
ProcessResult RunProbe(const std::string& server, ProcessOptions options = {});

#endif  // PRINTER_PROBE_TESTS_PROCESS_H_
