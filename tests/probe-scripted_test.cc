// The probe, run whole as a program against a scripted spooler: every stop it
// can make, byte for byte, with its exit status and the heap blocks it held.
//
// PROBE_SCRIPTED names the program, PROBE_RUNNER may wrap it (valgrind, Wine);
// PROBE_WINDOWS=32 or 64: a Windows build, lines ending in CR LF.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "run.h"
#include "wine-prefix.h"

namespace {

const int kWindowsBits = std::stoi(Env("PROBE_WINDOWS", "0"));
const int kPointerBytes = kWindowsBits ? kWindowsBits / 8 : static_cast<int>(sizeof(void*));
const int kRecord = 3 * kPointerBytes;
// calloc's errno when it fails: ENOMEM from glibc; Wine's runtime leaves it as it was.
const int kCallocErrno = kWindowsBits ? 0 : 12;

// A figure that depends on the record's size (r) or on calloc's errno (e):
// {3.5r+60} in decimal, <3.5r+60> as the probe writes a code, "%d(0x%08X)".
// Anything else between the brackets, such as {addr}, stays as it is.
std::string Expand(const std::string& text) {
  std::string done;
  for (size_t at = 0; at < text.size(); ++at) {
    const char* token = text.c_str() + at;
    char* letter = nullptr;
    const double times = *token == '{' || *token == '<' ? strtod(token + 1, &letter) : 0;
    char* end = letter && (*letter == 'r' || *letter == 'e') ? letter + 1 : nullptr;
    const int plus = end && *end == '+' ? static_cast<int>(strtol(end + 1, &end, 10)) : 0;
    if (!end || *end != (*token == '<' ? '>' : '}')) {
      done += *token;
      continue;
    }
    const int value =
        plus + static_cast<int>((letter == token + 1 ? 1 : times) * (*letter == 'r' ? kRecord : kCallocErrno));
    char figure[32];
    snprintf(figure, sizeof figure, *token == '<' ? "%d(0x%08X)" : "%d", value, static_cast<unsigned>(value));
    done += figure;
    at = end - text.c_str();
  }
  return done;
}

// A size no allocator can grant must fail even where the platform would
// promise it: the address space is capped below it (a 64-bit Wine process
// needs 2 GiB to start, a 32-bit one has too little), or ASan's allocator is.
Command Scripted(const std::string& script) {
  Command command = Probe("", Env("PROBE_SCRIPTED", "probe-scripted"));
  std::string hex;  // Wine would turn the environment's non-ASCII bytes into '?'
  for (const unsigned char c : script) hex += {"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
  const std::string asan = Env("ASAN_OPTIONS") + ":allocator_may_return_null=1:max_allocation_size_mb=1024";
  command.env = {{"PROBE_SCRIPT", hex}, {"ASAN_OPTIONS", asan}};
  command.addressSpace = kUnderAddressSanitizer || kWindowsBits == 32 ? 0 : (kWindowsBits ? 2LL : 1LL) << 30;
  return command;
}

struct Row {
  const char* what;
  std::string err, script, out;  // the script answers A1 W1 A2 W2; every out ends with the prompt
};

TEST(ScriptedSpooler, EveryRunWritesItsReportAndReleasesWhatItHeld) {
  if (const std::string& why = WhyWindowsBuildCannotRun(kWindowsBits); !why.empty()) GTEST_SKIP() << why;
  const std::string a100 = "EnumPrintersA(1) needs a 100(0x00000064) bytes long buffer.\n",
                    blocks = "buffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n",
                    sizes = a100 + "EnumPrintersW(1) needs a 200(0x000000C8) bytes long buffer.\n" + blocks,
                    names = "office-laser,-,Drucker_Küche,打印机,emoji😀";
  const std::vector<Row> rows = {
      {"complete, copied less than needed", "calls: A1 W1 A2 W2\nheld: 0\n",
       "error=122 needed={5r+60}; error=122 needed={5r+200}; needed={5r+53} names=" + names +
           "; needed={5r+191} names=" + names,
       "EnumPrintersA(1) needs a <5r+60> bytes long buffer.\nEnumPrintersW(1) needs a <5r+200> bytes long buffer.\n" +
           blocks +
           "EnumPrintersA(2) copied {5r+53} bytes in the buffer out of which the first <5r> represent 5 structures of "
           "size {r}\nEnumPrintersW(2) copied {5r+191} bytes in the buffer out of which the first <5r> represent 5 "
           "structures of size {r}\n" +
           Listings({"office-laser", "NULL", "Drucker_Küche", "打印机", "emoji😀"})},
      {"narrow query succeeds", "calls: A1\nheld: 0\n", "ok",
       "EnumPrintersA(1) succeeded with NULL buffer. Exiting...\n"},
      {"narrow query fails otherwise", "calls: A1\nheld: 0\n", "error=5",
       "EnumPrintersA(1) failed with 5(0x00000005) which is different than 122. Exiting...\n"},
      {"a code with its top bit set", "calls: A1\nheld: 0\n", "error=0x80070005",
       "EnumPrintersA(1) failed with -2147024891(0x80070005) which is different than 122. Exiting...\n"},
      {"wide query succeeds", "calls: A1 W1\nheld: 0\n", "error=122 needed=100; ok",
       a100 + "EnumPrintersW(1) succeeded with NULL buffer. Exiting...\n"},
      {"wide query fails otherwise", "calls: A1 W1\nheld: 0\n", "error=122 needed=100; error=1722",
       a100 + "EnumPrintersW(1) failed with 1722(0x000006BA) which is different than 122. Exiting...\n"},
      {"narrow fill fails", "calls: A1 W1 A2\nheld: 0\n", "error=122 needed=100; error=122 needed=200; error=122",
       sizes + "EnumPrintersA(2) failed with 122(0x0000007A). Exiting...\n"},
      {"wide fill fails", "calls: A1 W1 A2 W2\nheld: 0\n",
       "error=122 needed=100; error=122 needed=200; needed=100; error=0xFFFFFFFF",
       sizes + "EnumPrintersA(2) copied 100 bytes in the buffer out of which the first 0(0x00000000) represent 0 "
               "structures of size {r}\nEnumPrintersW(2) failed with -1(0xFFFFFFFF). Exiting...\n"},
      {"no narrow buffer", "calls: A1 W1\nheld: 0\ncalloc errno: {e}\n",
       "error=122 needed=0xFFFFFF00; error=122 needed=100",
       "EnumPrintersA(1) needs a -256(0xFFFFFF00) bytes long buffer.\nEnumPrintersW(1) needs a 100(0x00000064) bytes "
       "long buffer.\ncalloc failed with <e>. Exiting...\n"},
      {"no wide buffer", "calls: A1 W1\nheld: 0\ncalloc errno: {e}\n",
       "error=122 needed=100; error=122 needed=0xFFFFFF00",
       a100 + "EnumPrintersW(1) needs a -256(0xFFFFFF00) bytes long buffer.\nbuffera[{addr}:{addr}]\n"
              "calloc failed with <e>. Exiting...\n"},
      {"empty results", "calls: A1 W1 A2 W2\nheld: 0\n", "error=122 needed=0; error=122 needed=0; needed=0; needed=0",
       "EnumPrintersA(1) needs a 0(0x00000000) bytes long buffer.\nEnumPrintersW(1) needs a 0(0x00000000) bytes long "
       "buffer.\n" +
           blocks +
           "EnumPrintersA(2) copied 0 bytes in the buffer out of which the first 0(0x00000000) represent 0 structures "
           "of size {r}\nEnumPrintersW(2) copied 0 bytes in the buffer out of which the first 0(0x00000000) represent "
           "0 structures of size {r}\n\nPrinting ASCII results:\n\nPrinting WIDE results:\n"},
      {"count beyond the buffer", "calls: A1 W1 A2 W2\nheld: 0\n",
       "error=122 needed={2r}; error=122 needed={3.5r}; needed={2r} names=one,two,three,four,five; "
       "needed={3.5r} count=7 names=one,two,three,four,five",
       "EnumPrintersA(1) needs a <2r> bytes long buffer.\nEnumPrintersW(1) needs a <3.5r> bytes long buffer.\n" +
           blocks +
           "EnumPrintersA(2) copied {2r} bytes in the buffer out of which the first <5r> represent 5 structures of "
           "size {r}\nEnumPrintersW(2) copied {3.5r} bytes in the buffer out of which the first <7r> represent 7 "
           "structures of size {r}\n\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [one]\n  Item 1\n    "
           "pPrinterName: [two]\n  Items 2 to 4 lie outside the buffer and were not read.\n\nPrinting WIDE "
           "results:\n  Item 0\n    pPrinterName: [one]\n  Item 1\n    pPrinterName: [two]\n  Item 2\n    "
           "pPrinterName: [three]\n  Items 3 to 6 lie outside the buffer and were not read.\n"},
      {"the two listings are independent", "calls: A1 W1 A2 W2\nheld: 0\n",
       "error=122 needed={r+10}; error=122 needed={2r+20}; needed={r+10} names=only-narrow; needed={2r+20} "
       "names=wide-0,wide-1",
       "EnumPrintersA(1) needs a <r+10> bytes long buffer.\nEnumPrintersW(1) needs a <2r+20> bytes long buffer.\n" +
           blocks +
           "EnumPrintersA(2) copied {r+10} bytes in the buffer out of which the first <r> represent 1 structures of "
           "size {r}\nEnumPrintersW(2) copied {2r+20} bytes in the buffer out of which the first <2r> represent 2 "
           "structures of size {r}\n\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [only-narrow]\n\n"
           "Printing WIDE results:\n  Item 0\n    pPrinterName: [wide-0]\n  Item 1\n    pPrinterName: [wide-1]\n"},
      // The wide name holds what a UTF-8 decoder makes of a stray byte: U+FFFD.
      {"a malformed name", "calls: A1 W1 A2 W2\nheld: 0\n",
       "error=122 needed={r}; error=122 needed={r}; needed={r} names=bad\xFF; needed={r} names=bad\xFF",
       "EnumPrintersA(1) needs a <r> bytes long buffer.\nEnumPrintersW(1) needs a <r> bytes long buffer.\n" + blocks +
           "EnumPrintersA(2) copied {r} bytes in the buffer out of which the first <r> represent 1 structures of size "
           "{r}\nEnumPrintersW(2) copied {r} bytes in the buffer out of which the first <r> represent 1 structures of "
           "size {r}\n\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [bad\xFF]\n\nPrinting WIDE results:\n"
           "  Item 0\n    pPrinterName: [bad\uFFFD]\n"},
  };

  // No row shares anything with another: they run side by side.
  std::vector<std::future<Ran>> runs(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    runs[i] = std::async(std::launch::async, ::Run, Scripted(Expand(rows[i].script)));
  const uint64_t mask = ~uint64_t{0} >> (64 - 8 * kPointerBytes);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Ran ran = runs[i].get();
    std::vector<Range> ranges;
    // Under Wine a line end that is not CR LF shows as <LF>.
    const std::string out = Normalise(ran.out, kWindowsBits != 0, &ranges);
    EXPECT_EQ(out, Expand(rows[i].out) + kPrompt);
    EXPECT_EQ(OwnLines(ran.err), Expand(rows[i].err));
    EXPECT_TRUE(ran.exited && ran.status == 0) << ran.status << " " << ran.signal;
    // A range shows a block's first and last byte, start + size - 1 in the
    // pointer's width: a block of 0 bytes ends a byte before it starts.
    for (const Range& range : ranges) {
      const size_t asked = out.find(range.buffer == "buffera" ? "A(1) needs a " : "W(1) needs a ") + 13;
      EXPECT_EQ(range.last, (range.first + std::stoull(out.substr(asked)) - 1) & mask);
      EXPECT_TRUE(range.first != 0 && range.firstDigits == 2 * kPointerBytes && range.lastDigits == range.firstDigits);
    }
  }
  // The figures once more as literals, in case the two formulas agree on a mistake.
  EXPECT_EQ(Expand("<5r> represent 5 structures of size {r}"),
            kRecord == 12 ? "60(0x0000003C) represent 5 structures of size 12"
                          : "120(0x00000078) represent 5 structures of size 24");
}

}  // namespace
