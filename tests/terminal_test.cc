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
// terminal back. Each finds the wait still on after a while, not on its way
// out however slowly: a wait that ended would have put the terminal back.
TEST(KeyAtTerminal, AKeyOrATerminationEndsTheWaitAndRestoresTheTerminal) {
  const std::pair<const char*, int> rows[] = {{"x", 0}, {"\x03", 0}, {"", SIGTERM}, {"", SIGINT}, {"", SIGHUP}};
  std::string crlf;  // the terminal maps each line feed to CR LF on the way out
  for (const char c : kWhy + kReport) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  for (const auto& [key, signal] : rows) {
    SCOPED_TRACE(signal ? strsignal(signal) : key);
    Command command = Probe(kNoScheduler);
    command.terminal = true;
    command.waitMs = 300;
    command.key = key;
    command.signal = signal;
    const Ran ran = ::Run(command);
    EXPECT_TRUE(ran.atPrompt && ran.waited) << "the wait ended without a key";
    EXPECT_TRUE(signal ? ran.signal == signal : ran.exited && ran.status == 0) << ran.status << " " << ran.signal;
    // Nothing after the prompt: the key was not echoed.
    EXPECT_EQ(ran.seen, crlf);
    EXPECT_EQ(ran.out, kWhy + kReport);
    EXPECT_TRUE(ran.restored);
  }
}

// With its output to a file or a pipe, nobody sees the prompt: the probe
// writes it there and ends, at a terminal too, without a key.
TEST(KeyAtTerminal, OutputToAFileOrAPipeEndsWithoutAKey) {
  const std::string file = testing::TempDir() + "printer-probe-report.txt";
  std::remove(file.c_str());
  const std::pair<const char*, std::string> rows[] = {{"exec \"$0\" > \"$1\"", kWhy}, {"\"$0\" | cat", kWhy + kReport}};
  for (const auto& [shell, screen] : rows) {
    SCOPED_TRACE(shell);
    Command command = Probe(kNoScheduler);
    command.argv.insert(command.argv.begin(), {"sh", "-c", shell});
    command.argv.push_back(file);
    command.terminal = true;
    const Ran ran = ::Run(command);
    EXPECT_TRUE(ran.exited && ran.status == 0) << "waited for a key? " << ran.timedOut << " " << ran.signal;
    EXPECT_TRUE(ran.restored);
    EXPECT_EQ(ran.out, screen);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kReport);
  std::remove(file.c_str());
}

}  // namespace
