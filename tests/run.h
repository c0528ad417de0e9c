// Test support: the one way the suites run a program, the probe above all,
// and read what it wrote.
#ifndef PRINTER_PROBE_TESTS_RUN_H_
#define PRINTER_PROBE_TESTS_RUN_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct Command {
  std::vector<std::string> argv;         // the program and its arguments, after any prefix
  std::vector<std::string> prefix = {};  // run first: nsenter, runuser, valgrind, Wine
  EnvList env = {};                      // added to ours
  long long addressSpace = 0;            // a cap in bytes, or 0
  int timeoutSeconds = 120;
  enum class Stdout { kCaptured, kClosed, kReaderGone } stdoutTo = Stdout::kCaptured;
  // On a pseudo-terminal of its own (standard output and error both go to
  // out): once the prompt shows and the terminal is raw, the runner checks
  // that it keeps waiting for waitMs, then presses key, or sends signal.
  bool terminal = false;
  int waitMs = 0;
  std::string key = {};
  int signal = 0;
};

struct Ran {
  std::string out, err;  // as written; on a terminal, out is what the screen shows
  bool exited = false;   // false: ended by a signal, or by the timeout
  int status = -1;       // when it exited
  int signal = 0;        // when a signal ended it
  bool timedOut = false;
  double seconds = 0;
  long maxRssKb = 0;  // its peak resident memory, counting the copy of the caller it began as
  // On a terminal: its bytes; whether it was at the prompt, raw, still
  // waiting after waitMs, and whether it left the terminal as it found it.
  std::string seen;
  bool atPrompt = false, waited = false, restored = false;
};

// Off a terminal, in a session of its own, standard input /dev/null, as under
// CI. Done when it exits: daemons it leaves (Wine's) may hold its pipes open.
Ran Run(const Command& command);

// printer-probe (PRINTER_PROBE, or program), through PROBE_RUNNER's words
// (valgrind; a Wine loader) where set, against server: an empty one leaves
// CUPS_SERVER as it is, for libcups to look further.
Command Probe(const std::string& server = "", const std::string& program = "");

// A buffer's range, as a report line gives it.
struct Range {
  std::string buffer;
  uint64_t first, last;
  int firstDigits, lastDigits;  // the pointer's width shows in them
};
// The report as the suites compare it: line ends as "\n" (with crlf, a lone
// "\n" shows as "<LF>"), buffers' addresses as {addr}, their values in ranges.
std::string Normalise(const std::string& text, bool crlf = false, std::vector<Range>* ranges = nullptr);
// The program's own lines on standard error: valgrind's ("==PID== ..."),
// AddressSanitizer's and Wine's line ends left out.
std::string OwnLines(const std::string& err);

// The end of every run: an empty line, then the prompt.
extern const char kPrompt[];
// Both listings of the same names, headings and all.
std::string Listings(const std::vector<std::string>& names);
bool EndsWith(const std::string& text, const std::string& end);
size_t Count(const std::string& text, const std::string& piece);

// The variable's value, or fallback when it is unset or empty.
std::string Env(const char* name, const std::string& fallback = "");
std::vector<std::string> SplitWords(const std::string& text);

// A folder removed with everything in it when the suite ends, however it
// ends: killed or aborted, a watcher runs command (in env) and removes it.
std::string MakeTemporaryFolder(const std::vector<std::string>& command = {}, const EnvList& env = {});
void RemoveFolder(const std::string& folder);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

#endif  // PRINTER_PROBE_TESTS_RUN_H_
