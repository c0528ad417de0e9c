// The probe, run whole as a program against a scripted spooler: every stop it
// can make, byte for byte, with its exit status and the heap blocks it held.
//
// PROBE_SCRIPTED names the program and PROBE_RUNNER may wrap it (valgrind, or
// Wine's loader); PROBE_WINDOWS=32 or 64 says it is a Windows build of that
// many bits, whose records are 12 or 24 bytes and whose lines end in CR LF.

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
const bool kUnderWine = kWindowsBits != 0;
const int kPointerBytes = kUnderWine ? kWindowsBits / 8 : static_cast<int>(sizeof(void*));
const int kRecord = 3 * kPointerBytes;
// calloc's errno when it fails: ENOMEM from glibc; Wine's runtime leaves it as it was.
const int kCallocErrno = kUnderWine ? 0 : 12;

// A figure that depends on the record's size (r) or on calloc's errno (e):
// {3.5r+60} in decimal, <3.5r+60> as the probe writes a code, "%d(0x%08X)".
// Anything else between the brackets, such as {addr}, is left as it is.
std::string Expand(const std::string& text) {
  std::string done;
  for (size_t at = 0; at < text.size(); ++at) {
    const bool open = text[at] == '{' || text[at] == '<';
    const size_t end = open ? text.find(text[at] == '<' ? '>' : '}', at) : std::string::npos;
    const char *term = text.c_str() + at + 1, *stop = text.c_str() + end;
    double sum = 0, sign = 1;
    while (end != std::string::npos && term < stop) {
      char* after;
      double value = strtod(term, &after);
      if (after == term) value = 1;
      if (*after == 'r' || *after == 'e') value *= *after++ == 'r' ? kRecord : kCallocErrno;
      if (after == term || (*after != '+' && *after != '-' && after != stop)) break;
      sum += sign * value;
      sign = *after == '-' ? -1 : 1;
      term = after + (after != stop);
    }
    if (end == std::string::npos || end == at + 1 || term != stop) {
      done += text[at];
      continue;
    }
    char figure[32];
    snprintf(figure, sizeof figure, text[at] == '<' ? "%d(0x%08X)" : "%d", static_cast<int>(sum),
             static_cast<unsigned>(sum));
    done += figure;
    at = end;
  }
  return done;
}

// A size no allocator can grant must fail even where the platform would
// promise it anyway: the address space is capped below it (a 64-bit Wine
// process needs some 2 GiB of it to start; a 32-bit one has too little).
Command Scripted(const std::string& script) {
  Command command = Probe("", Env("PROBE_SCRIPTED", "probe-scripted"));
  command.env = {{"PROBE_SCRIPT", script}};
  // Under AddressSanitizer its own allocator takes the limit instead.
  if (kUnderAddressSanitizer)
    command.env.push_back(
        {"ASAN_OPTIONS", Env("ASAN_OPTIONS") + ":allocator_may_return_null=1:max_allocation_size_mb=1024"});
  else
    command.addressSpace = kWindowsBits == 32 ? 0 : kWindowsBits == 64 ? (2LL << 30) : (1LL << 30);
  return command;
}

// The bytes an answer of the script says its call needs.
uint64_t Needed(const std::string& script, size_t answer) {
  size_t at = 0;
  for (size_t i = 0; i < answer; ++i) at = script.find(';', at) + 1;
  return std::stoull(script.substr(script.find("needed=", at) + 7), nullptr, 0);
}

struct Row {
  const char* what;
  std::string script;  // the answers to A1 W1 A2 W2
  std::string out, err;
};

TEST(ScriptedSpooler, EveryRunWritesItsReportAndReleasesWhatItHeld) {
  if (const std::string& why = WhyWindowsBuildCannotRun(kWindowsBits); !why.empty()) GTEST_SKIP() << why;
  const char* const kNeeds = "EnumPrintersA(1) needs a 100(0x00000064) bytes long buffer.\n";
  const std::string kSizes = kNeeds + std::string("EnumPrintersW(1) needs a 200(0x000000C8) bytes long buffer.\n") +
                             "buffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n";
  const char* const kEnd = "\nPress a key to exit...\n";
  const std::string kNames = "office-laser,-,Drucker_Küche,打印机,emoji😀";
  const std::vector<Row> rows = {
      {"complete, copied less than needed",
       "error=122 needed={5r+60}; error=122 needed={5r+200}; needed={5r+53} names=" + kNames +
           "; needed={5r+191} names=" + kNames,
       "EnumPrintersA(1) needs a <5r+60> bytes long buffer.\nEnumPrintersW(1) needs a <5r+200> bytes long buffer.\n"
       "buffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n"
       "EnumPrintersA(2) copied {5r+53} bytes in the buffer out of which the first <5r> represent 5 structures of size "
       "{r}\nEnumPrintersW(2) copied {5r+191} bytes in the buffer out of which the first <5r> represent 5 structures "
       "of size {r}\n" +
           Listings({"office-laser", "NULL", "Drucker_Küche", "打印机", "emoji😀"}) + kEnd,
       "calls: A1 W1 A2 W2\nheld: 0\n"},
      {"narrow query succeeds", "ok", "EnumPrintersA(1) succeeded with NULL buffer. Exiting...\n" + std::string(kEnd),
       "calls: A1\nheld: 0\n"},
      {"narrow query fails otherwise", "error=5",
       "EnumPrintersA(1) failed with 5(0x00000005) which is different than 122. Exiting...\n" + std::string(kEnd),
       "calls: A1\nheld: 0\n"},
      {"a code with its top bit set", "error=0x80070005",
       "EnumPrintersA(1) failed with -2147024891(0x80070005) which is different than 122. Exiting...\n" +
           std::string(kEnd),
       "calls: A1\nheld: 0\n"},
      {"wide query succeeds", "error=122 needed=100; ok",
       kNeeds + std::string("EnumPrintersW(1) succeeded with NULL buffer. Exiting...\n") + kEnd,
       "calls: A1 W1\nheld: 0\n"},
      {"wide query fails otherwise", "error=122 needed=100; error=1722",
       kNeeds + std::string("EnumPrintersW(1) failed with 1722(0x000006BA) which is different than 122. Exiting...\n") +
           kEnd,
       "calls: A1 W1\nheld: 0\n"},
      {"narrow fill fails", "error=122 needed=100; error=122 needed=200; error=122",
       kSizes + "EnumPrintersA(2) failed with 122(0x0000007A). Exiting...\n" + kEnd, "calls: A1 W1 A2\nheld: 0\n"},
      {"wide fill fails", "error=122 needed=100; error=122 needed=200; needed=100; error=0xFFFFFFFF",
       kSizes +
           "EnumPrintersA(2) copied 100 bytes in the buffer out of which the first 0(0x00000000) represent 0 "
           "structures of size {r}\nEnumPrintersW(2) failed with -1(0xFFFFFFFF). Exiting...\n" +
           kEnd,
       "calls: A1 W1 A2 W2\nheld: 0\n"},
      {"no narrow buffer", "error=122 needed=0xFFFFFF00; error=122 needed=100",
       "EnumPrintersA(1) needs a -256(0xFFFFFF00) bytes long buffer.\nEnumPrintersW(1) needs a 100(0x00000064) bytes "
       "long buffer.\ncalloc failed with <e>. Exiting...\n" +
           std::string(kEnd),
       "calls: A1 W1\nheld: 0\ncalloc errno: {e}\n"},
      {"no wide buffer", "error=122 needed=100; error=122 needed=0xFFFFFF00",
       kNeeds +
           std::string("EnumPrintersW(1) needs a -256(0xFFFFFF00) bytes long buffer.\nbuffera[{addr}:{addr}]\n"
                       "calloc failed with <e>. Exiting...\n") +
           kEnd,
       "calls: A1 W1\nheld: 0\ncalloc errno: {e}\n"},
      {"empty results", "error=122 needed=0; error=122 needed=0; needed=0; needed=0",
       "EnumPrintersA(1) needs a 0(0x00000000) bytes long buffer.\nEnumPrintersW(1) needs a 0(0x00000000) bytes long "
       "buffer.\nbuffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\nEnumPrintersA(2) copied 0 bytes in the buffer out "
       "of which the first 0(0x00000000) represent 0 structures of size {r}\nEnumPrintersW(2) copied 0 bytes in the "
       "buffer out of which the first 0(0x00000000) represent 0 structures of size {r}\n\nPrinting ASCII results:\n"
       "\nPrinting WIDE results:\n" +
           std::string(kEnd),
       "calls: A1 W1 A2 W2\nheld: 0\n"},
      {"count beyond the buffer",
       "error=122 needed={2r}; error=122 needed={3.5r}; needed={2r} names=one,two,three,four,five; "
       "needed={3.5r} count=7 names=one,two,three,four,five",
       "EnumPrintersA(1) needs a <2r> bytes long buffer.\nEnumPrintersW(1) needs a <3.5r> bytes long buffer.\n"
       "buffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n"
       "EnumPrintersA(2) copied {2r} bytes in the buffer out of which the first <5r> represent 5 structures of size "
       "{r}\nEnumPrintersW(2) copied {3.5r} bytes in the buffer out of which the first <7r> represent 7 structures "
       "of size {r}\n\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [one]\n  Item 1\n    pPrinterName: [two]\n"
       "  Items 2 to 4 lie outside the buffer and were not read.\n\nPrinting WIDE results:\n  Item 0\n    "
       "pPrinterName: [one]\n  Item 1\n    pPrinterName: [two]\n  Item 2\n    pPrinterName: [three]\n"
       "  Items 3 to 6 lie outside the buffer and were not read.\n" +
           std::string(kEnd),
       "calls: A1 W1 A2 W2\nheld: 0\n"},
      {"the two listings are independent",
       "error=122 needed={r+10}; error=122 needed={2r+20}; needed={r+10} names=only-narrow; needed={2r+20} "
       "names=wide-0,wide-1",
       "EnumPrintersA(1) needs a <r+10> bytes long buffer.\nEnumPrintersW(1) needs a <2r+20> bytes long buffer.\n"
       "buffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n"
       "EnumPrintersA(2) copied {r+10} bytes in the buffer out of which the first <r> represent 1 structures of size "
       "{r}\nEnumPrintersW(2) copied {2r+20} bytes in the buffer out of which the first <2r> represent 2 structures "
       "of size {r}\n\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [only-narrow]\n\nPrinting WIDE "
       "results:\n  Item 0\n    pPrinterName: [wide-0]\n  Item 1\n    pPrinterName: [wide-1]\n" +
           std::string(kEnd),
       "calls: A1 W1 A2 W2\nheld: 0\n"},
      // The wide name holds what a UTF-8 decoder makes of a stray byte: U+FFFD.
      {"a malformed name",
       "error=122 needed={r}; error=122 needed={r}; needed={r} names=bad\xFF; needed={r} names=bad\xFF",
       "EnumPrintersA(1) needs a <r> bytes long buffer.\nEnumPrintersW(1) needs a <r> bytes long buffer.\n"
       "buffera[{addr}:{addr}]\nbufferw[{addr}:{addr}]\n"
       "EnumPrintersA(2) copied {r} bytes in the buffer out of which the first <r> represent 1 structures of size "
       "{r}\nEnumPrintersW(2) copied {r} bytes in the buffer out of which the first <r> represent 1 structures "
       "of size {r}\n\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [bad\xFF]\n\nPrinting WIDE "
       "results:\n  Item 0\n    pPrinterName: [bad\uFFFD]\n" +
           std::string(kEnd),
       "calls: A1 W1 A2 W2\nheld: 0\n"},
  };

  // No row shares anything with another: they run side by side.
  std::vector<std::future<Ran>> runs;
  for (const Row& row : rows) runs.push_back(std::async(std::launch::async, ::Run, Scripted(Expand(row.script))));
  const uint64_t mask = kPointerBytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * kPointerBytes)) - 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Ran ran = runs[i].get();
    std::vector<Range> ranges;
    // A line end that is not CR LF under Wine shows as <LF>.
    EXPECT_EQ(Normalise(ran.out, kUnderWine, &ranges), Expand(rows[i].out));
    EXPECT_EQ(OwnLines(ran.err), Expand(rows[i].err));
    EXPECT_TRUE(ran.exited && ran.status == 0) << ran.status << " " << ran.signal;
    // A range shows the block's first and last byte, start + size - 1 in the
    // pointer's width: a block of 0 bytes ends a byte before it starts.
    for (const Range& range : ranges) {
      EXPECT_NE(range.first, 0u);
      EXPECT_EQ(range.last, (range.first + Needed(Expand(rows[i].script), range.buffer == "bufferw") - 1) & mask);
      EXPECT_EQ(range.firstDigits, 2 * kPointerBytes);
      EXPECT_EQ(range.lastDigits, 2 * kPointerBytes);
    }
    // The figures once more as literals, in case the two formulas agree on a mistake.
    if (i == 0) {
      EXPECT_NE(Normalise(ran.out, kUnderWine)
                    .find(kRecord == 12 ? "first 60(0x0000003C) represent 5 structures of size 12\n"
                                        : "first 120(0x00000078) represent 5 structures of size 24\n"),
                std::string::npos);
    }
  }
}

}  // namespace
