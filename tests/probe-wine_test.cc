// A Windows build, run under Wine against a CUPS scheduler of the test's own
// (Wine's spooler reads CUPS): beside the native build on the same queues,
// and at a real console, which Wine gives a program run on a terminal.
//
// PRINTER_PROBE names the native program, PROBE_EXE the Windows build,
// PROBE_RUNNER the Wine loader of its width and PROBE_WINDOWS its bits (32
// or 64). The scheduler and the prefix are tests/wine-fixture.sh's.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "run.h"
#include "utf8.h"
#include "wine-prefix.h"

namespace {

// Names whose first letters fix their order: CUPS and Wine's spooler each
// list in an order of their own, which agree on these. The fixture makes
// these queues (tests/CMakeLists.txt).
const std::vector<std::string> kQueues = {
    "a-office-laser",
    "b-Drucker_K\u00FCche",                                                // Latin-1
    "c-\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",  // Greek
    "d-\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA",                              // Chinese
    "e-\xE3\x83\x97\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xBF",                  // Japanese
    "f-emoji\xF0\x9F\x98\x80",                                             // outside the BMP
};

// A name as Wine's ANSI code page (1252 for its default English locale)
// holds it: Latin-1 letters as their bytes, every other UTF-16 unit as '?'.
std::string AsAnsi(const std::string& utf8) {
  std::string out;
  for (wchar_t c : DecodeUtf8(utf8.data(), utf8.size())) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
      out += static_cast<char>(c);
    else
      out += c > 0xFFFF ? "??" : "?";
  }
  return out;
}

// One listing of Listings(names): the narrow one, or the wide one.
std::string Listing(const std::vector<std::string>& names, bool wide) {
  const std::string both = Listings(names);
  const size_t at = both.find("\nPrinting WIDE results:\n");
  return wide ? both.substr(at) : both.substr(0, at);
}

const int kBits = std::stoi(Env("PROBE_WINDOWS", "64"));

class WindowsBuildUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    const std::string& why = WhyWindowsBuildCannotRun(kBits);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(Env("PROBE_EXE").empty()) << "no Windows build named";
    const Ran lpstat = ::Run({{"lpstat", "-e"}});
    std::string names;
    for (const std::string& queue : kQueues) names += queue + "\n";
    ASSERT_EQ(lpstat.out, names) << "the fixture's scheduler at " << Env("CUPS_SERVER") << ": " << lpstat.err;
  }
};

TEST_F(WindowsBuildUnderWine, ListsTheSameWideNamesAsLinux) {
  const int recordSize = 3 * kBits / 8, addressDigits = kBits / 4;
  const Ran native = ::Run({{Env("PRINTER_PROBE")}});
  const Ran windows = ::Run(Probe("", Env("PROBE_EXE")));
  // Exiting at all shows there was no wait: no console is attached.
  ASSERT_TRUE(windows.exited) << windows.out << windows.err;
  EXPECT_EQ(windows.status, 0);

  const std::string out = Normalise(windows.out, true);
  EXPECT_EQ(Count(out, "<LF>") + Count(out, "\r"), 0u) << "a line end that is not CRLF";
  const std::string digits = "[0-9A-F]{" + std::to_string(addressDigits) + "}";
  for (const char* buffer : {"\nbuffera", "\nbufferw"})
    EXPECT_TRUE(std::regex_search(windows.out, std::regex(buffer + ("\\[0x" + digits + ":0x" + digits + "\\]\r\n"))))
        << windows.out;
  const std::string records = std::to_string(6 * recordSize);
  for (const char* call : {"EnumPrintersA\\(2\\)", "EnumPrintersW\\(2\\)"})
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(std::string("\n") + call + " copied [0-9]+ bytes in the buffer out of which the first " + records +
                   "\\(0x[0-9A-F]{8}\\) represent 6 structures of size " + std::to_string(recordSize) + "\n")))
        << out;

  // The narrow names as code page 1252 holds them, the wide ones as the
  // native build lists them, and that as lpstat does.
  std::vector<std::string> narrow;
  for (const std::string& name : kQueues) narrow.push_back(AsAnsi(name));
  const std::string wide =
      native.out.substr(std::min(native.out.find("\nPrinting WIDE results:\n"), native.out.size()));
  EXPECT_EQ(wide, Listing(kQueues, true) + kPrompt) << native.out;
  EXPECT_TRUE(EndsWith(out, Listing(narrow, false) + wide)) << out;
}

// A name on the screen of a console: the narrow one in the ANSI code page's
// characters (Latin-1 and '?'), the wide one as its text.
std::string OnScreen(const std::string& name, bool wide) {
  if (wide) return name;
  std::wstring latin1;
  for (unsigned char c : AsAnsi(name)) latin1 += static_cast<wchar_t>(c);
  return EncodeUtf8(latin1.data(), latin1.size());
}

TEST_F(WindowsBuildUnderWine, AtAConsoleShowsEveryNameAndWaitsForOneKey) {
  Command console = Probe("", Env("PROBE_EXE"));
  console.terminal = true;
  console.waitMs = 1000;
  console.key = "x";
  const Ran ran = ::Run(console);
  // The key goes in once Wine's console holds the terminal raw, however
  // long that takes on a busy machine.
  ASSERT_TRUE(ran.atPrompt) << ran.out;
  EXPECT_TRUE(ran.waited) << "did not wait for a key";
  EXPECT_TRUE(ran.exited && ran.status == 0) << "one key did not end the wait: " << ran.status << " " << ran.signal;
  EXPECT_TRUE(ran.restored) << "the terminal was not left as it was";
  // Nothing after the prompt: the key was not echoed.
  EXPECT_TRUE(EndsWith(ran.out, kPrompt)) << ran.out;
  for (bool wide : {false, true}) {
    // The last name lies outside the Basic Multilingual Plane, which Wine's
    // console shows as one U+FFFD for each half of its surrogate pair.
    std::vector<std::string> shown;
    for (size_t i = 0; i + 1 < kQueues.size(); ++i) shown.push_back(OnScreen(kQueues[i], wide));
    EXPECT_NE(ran.out.find(Listing(shown, wide)), std::string::npos) << ran.out;
  }
}

}  // namespace
