// printer-probe (PRINTER_PROBE, through PROBE_RUNNER) against CUPS schedulers
// of the test's own: a user sees what the print system holds, however it
// changes meanwhile.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "private-scheduler.h"
#include "run.h"

namespace {

using Kind = PrivateScheduler::Kind;
const bool kUnderValgrind = Env("PROBE_RUNNER").find("valgrind") != std::string::npos;

std::string QueryFailed(int code, const char* hex) {
  return "EnumPrintersA(1) failed with " + std::to_string(code) + "(0x" + hex +
         ") which is different than 122. Exiting...\n" + kPrompt;
}

// A row's out that is the listing `lpstat -e` gives the same user at the
// same place; where that lists nothing, it was refused, and so is the probe.
const char kWhatLpstatLists[] = "what lpstat -e lists";
enum class At { kSocket, kAddress, kNoSuchSocket };
struct Row {
  std::string user;  // "" for the suite's own
  At at;
  int listed;       // how many lpstat -e lists there, or -1 where the scheduler's version decides
  std::string out;  // the report, or kWhatLpstatLists
  std::string why;  // how the line on standard error ends, after "not encrypted: "; "" for none
};

// A scheduler as its rows find it: the queues it starts with, then what
// lpadmin adds ("NAME OPTIONS..." for -p NAME OPTIONS...).
struct Spooler {
  Kind kind;
  std::vector<std::string> queues;
  std::vector<std::string> added;
  std::vector<Row> rows;
};

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::vector<std::string> AThousand() {
  std::vector<std::string> names(1000);
  char name[32];
  for (size_t i = 0; i < names.size(); ++i) names[i] = (snprintf(name, sizeof name, "queue-%04zu", i), name);
  return names;
}

const std::string kOther = "nobody",
                  kForbidden = "HTTP 403 Forbidden (offered: Basic, PeerCred, Local; tried PeerCred)";
const Spooler kSpoolers[] = {
    {Kind::kOpen,
     {},
     {},
     {{"", At::kSocket, 0, "EnumPrintersA(1) succeeded with NULL buffer. Exiting...\n" + std::string(kPrompt), ""},
      {"", At::kNoSuchSocket, 0, QueryFailed(1722, "000006BA"), "no such socket"}}},
    {Kind::kRefusing, {}, {}, {{"", At::kSocket, 0, QueryFailed(5, "00000005"), kForbidden}}},
    // Every queue of every kind an administrator or cups-browsed makes:
    // names in Latin, Chinese, Cyrillic, Greek, katakana and outside the BMP;
    // queues that forward to another server (the default among them), raw,
    // an IPP Everywhere URI, an implicit class and a local class; and queues
    // an access list allows to one user alone, or keeps from them. Root may
    // use all 16.
    {Kind::kOpen,
     {"office-laser", "Drucker_K\u00FCche", "\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80",
      "\xCE\x95\xCE\xBA\xCF\x84\xCF\x85\xCF\x80\xCF\x89\xCF\x84\xCE\xAE\xCF\x82",
      "\xE3\x83\x97\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xBF", "emoji\xF0\x9F\x98\x80"},
     {"office -v ipp://printserver.example/printers/office",
      "office-ipps -v ipps://printserver.example:631/printers/office-ipps",
      "office-raw -v ipp://printserver.example/printers/office-raw -m raw",
      "floor2 -v ipp://printserver.example/classes/floor2", "everywhere -v ipp://192.0.2.5/ipp/print",
      "cluster -v implicitclass://cluster/", "office-laser -c team",
      "floor2 -v ipp://printserver.example/classes/floor2 -d floor2", "only-nobody -u allow:nobody",
      "not-nobody -u deny:nobody"},
     {{"", At::kSocket, 16, kWhatLpstatLists, ""}, {kOther, At::kSocket, 15, kWhatLpstatLists, ""}}},
    // A policy that lists queues only to the system group and to nobody,
    // who must show who they are, as libcups would, without a password:
    // over the socket (PeerCred) and on localhost (root's Local
    // certificate, where the scheduler offers it: 2.4.20 does not).
    {Kind::kAuthenticating,
     {"office-laser", "Drucker_K\u00FCche"},
     {},
     {{"", At::kSocket, 2, kWhatLpstatLists, ""},
      {"", At::kAddress, -1, kWhatLpstatLists, ""},
      {kOther, At::kSocket, 2, kWhatLpstatLists, ""},
      {"daemon", At::kSocket, 0, QueryFailed(5, "00000005"), kForbidden}}},
    // 127 bytes, the longest name the scheduler takes, in one, three and
    // four bytes a character, beside a thousand others.
    {Kind::kOpen,
     AThousand(),
     {std::string(127, 'n'), Repeat("\xE5\x8D\xB0", 42) + "a", Repeat("\xF0\x9F\x96\xA8", 31) + "abc"},
     {{"", At::kSocket, 1003, kWhatLpstatLists, ""}}},
};

const bool kRoot = geteuid() == 0;  // only root may run the probe as another user

void CheckRow(const PrivateScheduler& scheduler, const Row& row) {
  const std::string server = row.at == At::kSocket    ? scheduler.socket()
                             : row.at == At::kAddress ? scheduler.address()
                                                      : scheduler.folder() + "/no-such.sock";
  const std::string user = row.user.empty() ? getpwuid(geteuid())->pw_name : row.user;
  SCOPED_TRACE("as " + user + " at " + server);
  // Another user runs a copy, as the build may lie in a folder of root's own;
  // root's runs get its Local certificate.
  const std::string copy = scheduler.folder() + "/printer-probe";
  Command probe = Probe(server, row.user.empty() ? "" : copy);
  if (row.user.empty()) {
    probe.env.push_back({"CUPS_STATEDIR", scheduler.folder() + "/state"});
  } else {
    const char* const install = "chmod 711 \"$1\" && cp -n \"$2\" \"$3\" && runuser -u \"$4\" -- test -x \"$3\"";
    const Ran made = ::Run({{"sh", "-c", install, "sh", scheduler.folder(), Env("PRINTER_PROBE"), copy, row.user}});
    ASSERT_EQ(made.status, 0) << "the probe cannot be run as " << row.user << ": " << made.err;
    probe.prefix.insert(probe.prefix.begin(), {"runuser", "-u", row.user, "--"});
  }
  const std::vector<std::string> names = scheduler.LpstatNames(row.user, server);
  EXPECT_TRUE(row.listed < 0 || names.size() == static_cast<size_t>(row.listed)) << names.size() << " listed";
  const Ran ran = ::Run(probe);
  EXPECT_TRUE(ran.exited && ran.status == 0) << ran.err;
  const std::string err = OwnLines(ran.err);
  if (row.out != kWhatLpstatLists) {
    EXPECT_EQ(ran.out, row.out);
    EXPECT_EQ(err, row.why.empty() ? ""
                                   : "printer-probe: " + server + " (CUPS_SERVER), as " + user +
                                         ", not encrypted: " + row.why + "\n");
  } else if (names.empty()) {
    EXPECT_EQ(ran.out, QueryFailed(5, "00000005"));
  } else {
    EXPECT_TRUE(EndsWith(ran.out, Listings(names) + kPrompt)) << ran.out;
    const std::string counted = " represent " + std::to_string(names.size()) + " structures of size ";
    EXPECT_EQ(Count(ran.out, counted), 2u) << ran.out;
    EXPECT_EQ(err, "");
  }
}

// Each scheduler on a thread of its own, its rows one after another.
TEST(ProbeAgainstCups, ListsWhatLpstatListsOrStopsAtTheFirstCall) {
  for (const std::string& edge : kSpoolers[4].added) ASSERT_EQ(edge.size(), 127u);
  std::vector<std::thread> threads;
  for (const Spooler& spooler : kSpoolers) {
    // A thousand queues reach no path of the probe that seven do not, and
    // would take valgrind minutes.
    if (!kUnderValgrind || spooler.queues.size() < 1000)
      threads.emplace_back([&spooler] {
        const PrivateScheduler scheduler(spooler.kind, spooler.queues);
        ASSERT_TRUE(scheduler.started());
        for (const std::string& added : spooler.added) {
          const std::vector<std::string> words = SplitWords(added);
          ASSERT_EQ(scheduler.AddQueue(words[0], {words.begin() + 1, words.end()}), "");
        }
        for (const Row& row : spooler.rows)
          if (kRoot || row.user.empty()) CheckRow(scheduler, row);
      });
  }
  for (std::thread& thread : threads) thread.join();
  if (!kRoot) GTEST_SKIP() << "the suite is not root, so it cannot run the probe as another user";
}

// Each run sees the queues as they are at each call: it lists what its fill
// call counted, or that call finds its buffer too small and says so.
TEST(ProbeAgainstCups, QueuesComingAndGoingDuringTheRuns) {
  PrivateScheduler scheduler(Kind::kOpen, {"office-laser", "Drucker_K\u00FCche"});
  ASSERT_TRUE(scheduler.started());
  // Stopped and joined however the case ends, so that it fails alone.
  struct Churn {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Churn() { stop = true, thread.join(); }
  } churn;
  churn.thread = std::thread([&] {
    for (int i = 0; !churn.stop; ++i) {
      const std::string name = "churn-" + std::to_string(i % 7) + std::string(static_cast<size_t>(i % 5) * 9, 'x');
      scheduler.AddQueue(name);
      if (i % 2) scheduler.DeleteQueue(name);
    }
  });
  int completed = 0, raced = 0;
  for (int run = 0; run < 25; ++run) {
    const Ran result = ::Run(Probe(scheduler.socket()));
    ASSERT_TRUE(result.exited && result.status == 0) << result.err;
    const std::string& out = result.out;
    ASSERT_TRUE(EndsWith(out, kPrompt)) << out;
    if (std::regex_search(out, std::regex("EnumPrinters[AW]\\(2\\) failed with 122\\(0x0000007A\\). Exiting...\n"))) {
      // The fill says what the queues take now, against the buffer given.
      EXPECT_NE(result.err.find("not encrypted: the printers now take "), std::string::npos) << result.err;
      ++raced;
      continue;
    }
    EXPECT_EQ(OwnLines(result.err), "");
    // As many names in each listing as its fill call counted.
    std::smatch fill;
    const std::regex fills(
        "A\\(2\\) copied .* represent ([0-9]+) structures[\\s\\S]*W\\(2\\) copied .* represent ([0-9]+) ");
    ASSERT_TRUE(std::regex_search(out, fill, fills)) << out;
    const size_t wide = std::min(out.find("\nPrinting WIDE results:\n"), out.size());
    EXPECT_EQ(Count(out.substr(0, wide), "\n    pPrinterName: ["), std::stoul(fill[1])) << out;
    EXPECT_EQ(Count(out.substr(wide), "\n    pPrinterName: ["), std::stoul(fill[2])) << out;
    EXPECT_EQ(out.find("lie outside the buffer"), std::string::npos) << out;
    ++completed;
  }
  RecordProperty("completed", completed);
  RecordProperty("raced", raced);
  // Most runs meet no change between their two calls: 19 to 25 of 25 did
  // here, under ASan beside two busy loops too. Fewer than 10 means a fault.
  EXPECT_GE(completed, 10) << raced << " of 25 runs raced";
}

}  // namespace
