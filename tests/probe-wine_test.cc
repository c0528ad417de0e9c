// A Windows build under Wine, whose spooler reads CUPS: beside the native
// build on the same queues, and at a real console, which Wine gives a
// program run on a terminal. The scheduler and the prefix are
// tests/wine-fixture.sh's; PROBE_EXE names the build, PROBE_RUNNER the Wine
// loader of its width, PROBE_WINDOWS its bits, PRINTER_PROBE the native one.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "run.h"
#include "wine-prefix.h"

namespace {

// The fixture's queues (tests/CMakeLists.txt): Latin-1, Greek, Chinese,
// Japanese and outside the BMP, their first letters fixing their order, as
// CUPS and Wine's spooler each list in an order of their own.
const std::vector<std::string> kQueues = {"a-office-laser",
                                          "b-Drucker_K\u00FCche",
                                          "c-\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
                                          "d-\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA",
                                          "e-\xE3\x83\x97\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xBF",
                                          "f-emoji\xF0\x9F\x98\x80"};
const int kBits = std::stoi(Env("PROBE_WINDOWS", "64"));

// The same names as Wine's ANSI code page (1252 for its default English
// locale) holds them: Latin-1 letters as their bytes, every other UTF-16
// unit as '?'.
const std::vector<std::string> kAsCodePage1252 = {
    "a-office-laser", "b-Drucker_K\xFC\x63he", "c-????????", "d-???", "e-????", "f-emoji??"};

// The narrow or the wide half of Listings(names).
std::string Listing(const std::vector<std::string>& names, bool wide) {
  const std::string both = Listings(names);
  const size_t at = both.find("\nPrinting WIDE results:\n");
  return wide ? both.substr(at) : both.substr(0, at);
}

class WindowsBuildUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    const std::string& why = WhyWindowsBuildCannotRun(kBits);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(Env("PROBE_EXE").empty()) << "no Windows build named";
    std::string names;
    for (const std::string& queue : kQueues) names += queue + "\n";
    ASSERT_EQ(::Run({{"lpstat", "-e"}}).out, names) << "the fixture's scheduler, at " << Env("CUPS_SERVER");
  }
};

TEST_F(WindowsBuildUnderWine, ListsTheSameWideNamesAsLinux) {
  const Ran native = ::Run({{Env("PRINTER_PROBE")}});
  const Ran windows = ::Run(Probe("", Env("PROBE_EXE")));
  // Exiting at all shows there was no wait: no console is attached.
  ASSERT_TRUE(windows.exited) << windows.out << windows.err;
  EXPECT_EQ(windows.status, 0);

  std::vector<Range> ranges;
  const std::string out = Normalise(windows.out, true, &ranges);
  EXPECT_EQ(Count(out, "<LF>") + Count(out, "\r"), 0u) << "a line end that is not CRLF";
  EXPECT_NE(out.find("\nbuffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n"), std::string::npos) << out;
  ASSERT_EQ(ranges.size(), 2u) << out;
  for (const Range& range : ranges)  // every address in the digits of the build's width
    EXPECT_TRUE(range.firstDigits == kBits / 4 && range.lastDigits == kBits / 4) << range.buffer << " in " << out;
  const std::string fill = " copied [0-9]+ bytes in the buffer out of which the first " +
                           std::to_string(18 * kBits / 8) + "\\(0x[0-9A-F]{8}\\) represent 6 structures of size " +
                           std::to_string(3 * kBits / 8) + "\n";
  for (const std::string call : {"\nEnumPrintersA\\(2\\)", "\nEnumPrintersW\\(2\\)"})
    EXPECT_TRUE(std::regex_search(out, std::regex(call + fill))) << out;

  // The narrow names as code page 1252 holds them; the wide ones as the
  // native build lists them, which is as lpstat does.
  const std::string wide = native.out.substr(std::min(native.out.find("\nPrinting WIDE"), native.out.size()));
  EXPECT_EQ(wide, Listing(kQueues, true) + kPrompt) << native.out;
  EXPECT_TRUE(EndsWith(out, Listing(kAsCodePage1252, false) + wide)) << out;
}

TEST_F(WindowsBuildUnderWine, AtAConsoleShowsEveryNameAndWaitsForOneKey) {
  Command console = Probe("", Env("PROBE_EXE"));
  console.terminal = true, console.waitMs = 1000, console.key = "x";
  const Ran ran = ::Run(console);
  // The key goes in once Wine's console holds the terminal raw, however
  // long that takes on a busy machine.
  ASSERT_TRUE(ran.atPrompt) << ran.out;
  EXPECT_TRUE(ran.waited) << "did not wait for a key";
  EXPECT_TRUE(ran.exited && ran.status == 0) << "one key did not end the wait: " << ran.status << " " << ran.signal;
  EXPECT_TRUE(ran.restored) << "the terminal was not left as it was";
  EXPECT_TRUE(EndsWith(ran.out, kPrompt)) << ran.out;  // nothing after it: the key was not echoed
  // The last name lies outside the Basic Multilingual Plane, which Wine's
  // console shows as one U+FFFD for each half of its surrogate pair; the
  // narrow names' bytes show as the characters they stand for.
  std::vector<std::string> narrow(kAsCodePage1252.begin(), kAsCodePage1252.end() - 1),
      wide(kQueues.begin(), kQueues.end() - 1);
  narrow[1] = kQueues[1];
  EXPECT_NE(ran.out.find(Listing(narrow, false)), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(Listing(wide, true)), std::string::npos) << ran.out;
}

}  // namespace
