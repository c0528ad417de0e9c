// The wait for a key, on a real (pseudo-)terminal: the prompt shows, the
// program waits, one key ends it unechoed, and the terminal is left as found.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "run.h"

namespace {

// No scheduler: the probe stops at once and the run goes to the prompt,
// where it waits with the terminal raw. Standard error shares the screen:
// the line that says why comes first.
const char kNoScheduler[] = "/nonexistent/printer-probe-test.sock";
const std::string kWhy = "printer-probe: /nonexistent/printer-probe-test.sock (CUPS_SERVER), as " +
                         std::string(getpwuid(getuid())->pw_name) + ", not encrypted: no such socket\n";
const std::string kReport =
    "EnumPrintersA(1) failed with 1722(0x000006BA) which is different than 122. Exiting...\n\nPress a key to exit...\n";

// Any key ends the wait, Ctrl-C too, and a termination during it puts the
// terminal back: each finds the wait still on after a while, not on its way
// out however slowly (a wait that ended would have put the terminal back).
// With its output to a file or a pipe nobody sees the prompt: the probe
// writes it there and ends without a key, at a terminal too.
TEST(KeyAtTerminal, TheWaitEndsOnAKeyOrATerminationAndNeverStartsForAFileOrAPipe) {
  const std::tuple<const char*, int, const char*, std::string> rows[] = {
      {"x", 0, nullptr, kWhy + kReport},      {"\x03", 0, nullptr, kWhy + kReport},
      {"", SIGTERM, nullptr, kWhy + kReport}, {"", SIGINT, nullptr, kWhy + kReport},
      {"", SIGHUP, nullptr, kWhy + kReport},  {"", 0, "exec \"$0\" > \"$1\"", kWhy},
      {"", 0, "\"$0\" | cat", kWhy + kReport}};
  const std::string file = testing::TempDir() + "printer-probe-report.txt";
  std::remove(file.c_str());
  for (const auto& [key, signal, shell, screen] : rows) {
    SCOPED_TRACE(signal ? strsignal(signal) : shell ? shell : key);
    Command command = Probe(kNoScheduler);
    if (shell) command.argv = {"sh", "-c", shell, command.argv.back(), file};
    command.terminal = true;
    command.waitMs = 300;
    command.key = key;
    command.signal = signal;
    const Ran ran = ::Run(command);
    EXPECT_EQ(ran.atPrompt && ran.waited, !shell) << "the wait ended without a key";
    EXPECT_TRUE(signal ? ran.signal == signal : ran.exited && ran.status == 0)
        << ran.status << " " << ran.signal << (ran.timedOut ? " waited for a key" : "");
    // Nothing after the prompt: the key was not echoed. The terminal maps
    // each line feed to CR LF on the way out (a lone one shows as <LF>).
    EXPECT_EQ(Normalise(ran.seen, true), screen);
    EXPECT_EQ(ran.out, screen);
    EXPECT_TRUE(ran.restored);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kReport);
  std::remove(file.c_str());
}

}  // namespace
