// printer-probe (PRINTER_PROBE, through PROBE_RUNNER) against a scheduler
// that misbehaves on purpose, one that goes away or falls silent part way,
// and what lies between it and one across a network: TLS, a proxy, a name
// server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "fake-scheduler.h"
#include "private-scheduler.h"
#include "run.h"

namespace {

const int kSilence = 5, kCall = 8;  // the limits the man page promises: of silence, of a call in all

// What runs print, each in full or, after "...", its end.
const std::string kListed =
    "...\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [p0]\n  Item 1\n    pPrinterName: [p1]\n  Item 2\n"
    "    pPrinterName: [p2]\n\nPrinting WIDE results:\n  Item 0\n    pPrinterName: [p0]\n  Item 1\n"
    "    pPrinterName: [p1]\n  Item 2\n    pPrinterName: [p2]\n\nPress a key to exit...\n";
const std::string kLone =
    "...\nPrinting ASCII results:\n  Item 0\n    pPrinterName: [lone]\n\nPrinting WIDE results:\n  Item 0\n"
    "    pPrinterName: [lone]\n\nPress a key to exit...\n";
const std::string kDenied =
    "EnumPrintersA(1) failed with 5(0x00000005) which is different than 122. Exiting...\n\nPress a key to exit...\n";
const std::string kUnavailable =
    "EnumPrintersA(1) failed with 1722(0x000006BA) which is different than 122. Exiting...\n\nPress a key to exit...\n";
const std::string kTimedOut =
    "EnumPrintersA(1) failed with 1460(0x000005B4) which is different than 122. Exiting...\n\nPress a key to exit...\n";
const std::string kUnreadable =
    "EnumPrintersA(1) failed with 1726(0x000006BE) which is different than 122. Exiting...\n\nPress a key to exit...\n";

// A name server that never answers, on port 53 of a loopback address of
// this process's own, or, not listening, refuses: runs through the wrapper
// returned see it in a resolv.conf of a mount namespace of their own.
std::vector<std::string> NameServer(const std::string& folder, bool listen) {
  // Where it does not listen, an address no other run's takes: pids stay below 2^22.
  const uint32_t own = static_cast<uint32_t>(getpid()) ^ (listen ? 0 : 0x800000);
  const std::string name = "127." + std::to_string(own >> 16 & 0xFF) + "." + std::to_string(own >> 8 & 0xFF) + "." +
                           std::to_string(own & 0xFF);
  const sockaddr_in address = {AF_INET, htons(53), {inet_addr(name.c_str())}, {}};
  const int fd = listen ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (listen && (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)) return {};
  // glibc waits 30 s at most for an answer.
  const std::string file = folder + (listen ? "/resolv.conf" : "/resolv-refused.conf");
  std::ofstream(file) << "nameserver " << name << "\noptions timeout:30 attempts:1\n";
  return {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", file};
}

// However a server misbehaves, each run ends within the limits, in bounded
// memory, with its own line, the prompt and 0. The four calls share one
// connection, without "100 Continue"; one the server closed is opened again,
// and a request whose answer had begun is never sent again. Whatever stands
// between, the probe goes straight to the scheduler, over TLS where asked.
TEST(ProbeAgainstABrokenScheduler, EveryCallEndsInTimeInBoundedMemory) {
  const std::string folder = MakeTemporaryFolder();
  const auto path = [&folder](size_t row) { return folder + "/fake" + std::to_string(row) + ".sock"; };
  // valgrind and ASan need more room than a cap leaves, and time no limit allows.
  const bool valgrind = !Env("PROBE_RUNNER").empty(), alone = !valgrind && !kUnderAddressSanitizer;
  // The least address space in which the probe lists a few queues (it
  // varies by machine), to a MiB: with 2 MiB more, a flood of them is more
  // than it can hold. The -1 only marks the row that has it.
  long long scarce = -1;
  if (alone) {
    FakeScheduler fake(path(999), "ok");
    long long fails = 4 << 20, lists = 512 << 20;
    for (Command probe = Probe(path(999)); lists - fails > (1 << 20);) {
      probe.addressSpace = (fails + lists) / 2;
      (EndsWith(::Run(probe).out, kListed.substr(3)) ? lists : fails) = probe.addressSpace;
    }
    scarce = lists + (2 << 20);
  }
  // Rows that need namespaces or IPv6 are left out, said, where there are none.
  const Ran unshared = ::Run({{"unshare", "--mount", "--net", "true"}});
  const std::string noNamespace =
      unshared.exited && unshared.status == 0 ? "" : "no namespace: " + unshared.err.substr(0, unshared.err.find('\n'));
  std::ifstream inet6("/proc/net/if_inet6");
  const std::string addresses{std::istreambuf_iterator<char>(inet6), {}};
  const std::string noIpv6 = addresses.find(std::string(31, '0') + "1 ") == std::string::npos ? "no ::1 here" : "";
  std::unique_ptr<PrivateScheduler> scheduler;               // across a network
  std::map<std::string, std::vector<std::string>> prefixes;  // of the routes that need one
  if (noNamespace.empty()) {
    scheduler = std::make_unique<PrivateScheduler>(PrivateScheduler::Kind::kAcrossANetwork);
    ASSERT_TRUE(scheduler->started());
    for (const char* name : {"p0", "p1", "p2"}) ASSERT_EQ(scheduler->AddQueue(name), "");
    prefixes = {{"across", scheduler->Across()},
                {"silent-names", NameServer(folder, true)},
                {"refused-names", NameServer(folder, false)}};
    ASSERT_FALSE(prefixes["silent-names"].empty());
  }
  // Where a failed call looked, as the line on standard error names it.
  PrivateScheduler stopped, noCredentials(PrivateScheduler::Kind::kNoCredentials);
  ASSERT_TRUE(stopped.started() && noCredentials.started());
  ASSERT_EQ(stopped.Stop(), "");
  const std::string as = std::string(", as ") + getpwuid(getuid())->pw_name + ", ";
  const std::string home = folder + "/home", etc = folder + "/etc";
  ASSERT_EQ(::Run({{"mkdir", "-p", home + "/.cups", etc}}).status, 0);
  std::ofstream(home + "/.cups/client.conf") << "# the user's own\nServerName " << folder << "/home.sock\n";
  std::ofstream(etc + "/client.conf") << "ServerName " << folder << "/etc.sock\n";
  const std::string named = " (CUPS_SERVER)" + as + "not encrypted: ";  // the source, the user, no TLS
  const EnvList required = {{"CUPS_ENCRYPTION", "Required"}};
  const EnvList fromEtc = {{"HOME", folder}, {"CUPS_SERVERROOT", etc}},
                fromHome = {{"HOME", home}, {"CUPS_SERVERROOT", etc}};
  // Where libcurl would find a proxy, naming one that refuses connections.
  EnvList proxied = {{"no_proxy", ""}, {"NO_PROXY", ""}};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    proxied.push_back({name, "http://127.0.0.1:1"});
  const std::string silent = "(CUPS_SERVER)" + as + "not encrypted: silent for 5 s\n", none = folder + "/none.sock";
  const std::string r = "\xEF\xBF\xBD", wide(300, 'w');  // U+FFFD, and a long name
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table, in the order it reads best
  const struct {
    const char* what;
    // Where the probe goes: "" the fake; "tcp", "tls" (CUPS_ENCRYPTION=Always), "::1", "[::1]", socat
    // before it; "across [SERVER]", a private cupsd across a network; "silent-names" or "refused-names",
    // a host whose name server never answers or refuses; "=SERVER", SERVER (none if empty).
    std::string via;
    std::string script;    // the fake's
    std::string output;    // in full, or after "..." its end
    std::string err = {};  // the line on standard error, or the end from its source on
    int limit = 0;         // the probe's limit the row waits out, in seconds
    int connections = 0;   // when not 0, those the run made
    bool again = false;    // reaches no code that another row does not: left out under valgrind
    long long addressSpace = 0;
    EnvList env = {};
    Command::Stdout stdoutTo = Command::Stdout::kCaptured;
  } rows[] = {
      {"every request answered, one connection", "", "ok", kListed, "", 0, 1},
      {"a connection closed after each answer", "", "ok | drop | again", kListed, "", 0, 4},
      {"an answer cut off after it began", "", "ok | cut 50",
       "...EnumPrintersW(1) failed with 1726(0x000006BE) which is different than 122. Exiting...\n"
       "\nPress a key to exit...\n",
       "", 0, 1},
      {"forbidden, inside IPP, its message a control sequence", "", "status 0x0401 many 0 0 message \x1B]0;pwned\x07",
       kDenied, "(CUPS_SERVER)" + as + "not encrypted: the service answered client-error-forbidden\n"},
      {"not authorized, inside IPP", "", "status 0x0403 many 0 0", kDenied, "", 0, 0, true},
      {"service unavailable, inside IPP", "", "status 0x0502 many 0 0", kUnavailable},
      {"another error, inside IPP", "", "status 0x0500 many 0 0", kUnreadable},
      {"gone after the size queries", "", "ok | ok | gone",
       "...EnumPrintersA(2) failed with 1722(0x000006BA). Exiting...\n\nPress a key to exit...\n"},
      {"gone before the wide fill", "", "ok | ok | ok | gone",
       "...EnumPrintersA(2) copied 81 bytes in the buffer out of which the first 72(0x00000048) represent 3 structures "
       "of size 24\nEnumPrintersW(2) failed with 1722(0x000006BA). Exiting...\n\nPress a key to exit...\n",
       "", 0, 0, true},
      {"silent from the first request", "", "silence", kTimedOut, silent, kSilence},
      {"silent from the fills", "", "ok | ok | silence",
       "...EnumPrintersA(2) failed with 1460(0x000005B4). Exiting...\n\nPress a key to exit...\n", "", kSilence, 0,
       true},
      {"endless 100 Continue", "", "continue", kTimedOut, "", kCall, 0, true},
      {"an answer a byte at a time", "", "trickle 200", kTimedOut, "", kCall, 0, true},
      {"an answer left unfinished, then endless 100 Continue", "", "unfinished | continue",
       "EnumPrintersA(1) needs a 81(0x00000051) bytes long buffer.\n"
       "EnumPrintersW(1) failed with 1460(0x000005B4) which is different than 122. Exiting...\n"
       "\nPress a key to exit...\n",
       "", kCall},
      {"an HTML page", "",
       "raw HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n<html>no</html>\r\n", kUnreadable},
      {"an answer cut off, the connection kept", "", "truncate 40", kUnreadable, "", kSilence},
      {"printers without end", "", "endless", kUnreadable},
      {"header lines over 32 KiB", "", "long-headers", kUnreadable},
      {"a password demanded at once", "",
       "raw HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\nContent-Length: 0\r\n\r\n", kDenied,
       "(CUPS_SERVER)" + as +
           "not encrypted: HTTP 401 Unauthorized (offered: Basic; none can be used without a password)\n"},
      // 3,321,024 bytes: the largest answer the man page promises to read, once decoded.
      {"distinct attributes up to the largest answer", "", "fill 3321024", kListed},
      {"queues up to the largest answer, with little memory left", "", "many 83025 0",
       "EnumPrintersA(1) failed with 8(0x00000008) which is different than 122. Exiting...\n\nPress a key to exit...\n",
       "", 0, 0, false, scarce},
      {"each answer of no stated length, ended by closing right after its last byte", "", "unstated-length", kListed,
       "", 0, 4},
      // GnuTLS says "try again" when a ticket comes after the handshake: no silence.
      {"TLS 1.3 with session tickets", "tls", "ok", kListed, "", 0, 1},
      {"a proxy named in the environment", "tcp", "ok", kListed, "", 0, 0, true, 0, proxied},
      {"plain requests refused with 426 Upgrade Required", "across", "", kListed},
      {"a name lookup that never ends", "silent-names", "", kTimedOut, "", kSilence},
      {"an IPv6 address without brackets", "::1", "ok", kListed, "", 0, 0, true},
      {"an answer compressed with gzip", "", "gzip", kListed, "", 0, 1},
      {"a compressed answer that decodes past the largest answer", "", "gzip many 40000 200", kUnreadable},
      {"a chunk size that is no number", "",
       "raw HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kUnreadable},
      // One refusal a run, or the fake's next one fails it; one connection
      // (over plain TCP, socat's own check that it listens makes one more).
      {"an IPP System Service", "", "system", kListed, "", 0, 1},
      {"an IPP System Service over TCP", "tcp", "system", kListed, "", 0, 0, true},
      {"an IPP System Service at an IPv6 address in brackets", "[::1]", "system", kListed},
      {"an IPP System Service over TLS", "tls", "system", kListed, "", 0, 1, true},
      {"a lone IPP printer", "", "lone printers lone", kLone, "", 0, 1},
      {"a lone IPP printer over TCP", "tcp", "lone printers lone", kLone, "", 0, 0, true},
      {"a lone IPP printer over TLS", "tls", "lone printers lone", kLone, "", 0, 1, true},
      // Each refusal takes 7.5 s: the call's 8 s hold for all it asks.
      {"a lone printer refusing slowly, then a byte at a time", "",
       "lone spread 7500 | lone spread 7500 | lone trickle 200 printers lone", kTimedOut, "", kCall},
      {"a printer-type of 2 bytes", "", "type-bytes 2", kUnreadable},
      // A link-local address with its zone, in each form libcups reads.
      {"a link-local address in brackets", "across [fe80::1%v0]:8631", "", kListed},
      {"a link-local address without brackets", "across fe80::1%v0:8631", "", kListed, "", 0, 0, true},
      {"a link-local address as libcups writes it", "across [v1.fe80::1+v0]:8631", "", kListed, "", 0, 0, true},
      // Where a failed call looked, from which setting, and why, said on
      // standard error; the report itself is as ever.
      {"a closed port", "=127.0.0.1:1", "", kUnavailable,
       "printer-probe: 127.0.0.1:1" + named + "connection refused\n"},
      {"a missing socket", "=" + none, "", kUnavailable, "printer-probe: " + none + named + "no such socket\n"},
      {"a host name not found", "refused-names", "", kUnavailable,
       "printer-probe: cups.printer-probe.test:631" + named + "host name not found\n"},
      {"a port that is no number", "=localhost:notaport", "", kUnavailable,
       "printer-probe: localhost:notaport:631" + named + "\"localhost:notaport\" is no host name or address\n"},
      {"a URL for a server", "=http://localhost:631", "", kUnavailable,
       "printer-probe: http:/:631" + named + "\"http:/\" is no host name or address\n"},
      {"a dead server in the system's client.conf", "=", "", kUnavailable,
       "printer-probe: " + folder + "/etc.sock (ServerName of " + etc + "/client.conf)" + as +
           "not encrypted: " + "no such socket\n",
       0, 0, false, 0, fromEtc},
      {"a dead server in the user's client.conf", "=", "", kUnavailable,
       "printer-probe: " + folder + "/home.sock (ServerName of " + home + "/.cups/client.conf)" + as +
           "not encrypted: " + "no such socket\n",
       0, 0, false, 0, fromHome},
      {"a stopped cupsd", "=" + stopped.socket(), "", kUnavailable,
       "printer-probe: " + stopped.socket() + named + "no such socket\n"},
      {"a cupsd whose TLS handshake fails", "=" + noCredentials.address(), "", kUnavailable,
       "printer-probe: " + noCredentials.address() + " (CUPS_SERVER)" + as + "TLS required: the TLS handshake failed: ",
       0, 0, false, 0, required},
      // Names from a scheduler somebody else runs cannot drive the terminal:
      // control characters and malformed UTF-8 show as U+FFFD; names in any
      // script stay as they are, however long.
      {"names that would drive the terminal", "",
       "printers evil\x1B]0;pwned\x07tail,clear\x1B[2J x,line\n  Item 9\n    pPrinterName: [forged,"
       "c1\xC2\x9B[2J del\x7F bad\xFF,Drucker_K\u00FCche \xE6\x89\x93," +
           wide,
       "..." +
           Listings({"evil" + r + "]0;pwned" + r + "tail", "clear" + r + "[2J x",
                     "line" + r + "  Item 9" + r + "    pPrinterName: [forged", "c1" + r + "[2J del" + r + " bad" + r,
                     "Drucker_K\u00FCche \xE6\x89\x93", wide}) +
           kPrompt},
      // Nothing to write to is no reason to stop early, nor to die of SIGPIPE.
      {"standard output closed", "", "ok", "", "", 0, 0, false, 0, {}, Command::Stdout::kClosed},
      {"standard output's reader gone", "", "ok", "", "", 0, 0, false, 0, {}, Command::Stdout::kReaderGone},
      {"a server named with a control character", "=evil\x1B[2J", "", kUnavailable,
       "printer-probe: evil" + r + "[2J:631" + named + "\"evil" + r + "[2J\" is no host name or address\n"},
  };
  const auto check = [&](const auto& row, const std::string& at) {
    SCOPED_TRACE(row.what);
    const bool front = row.via == "tcp" || row.via == "tls" || row.via.find("::1") != std::string::npos;
    FakeScheduler fake(at, row.script.empty() ? "ok" : row.script, front ? row.via : "");
    std::string server = fake.server();
    ASSERT_FALSE(server.empty()) << "socat did not start";
    if (row.via[0] == '=') server = row.via.substr(1);
    const bool across = row.via.compare(0, 6, "across") == 0;
    if (across) server = row.via.size() > 6 ? row.via.substr(7) : PrivateScheduler::kAcrossANetwork;
    if (row.via.find("-names") != std::string::npos) server = "cups.printer-probe.test";  // in no hosts file
    Command probe = Probe(server);
    const auto prefix = prefixes.find(row.via.substr(0, row.via.find(' ')));
    if (prefix != prefixes.end())
      probe.prefix.insert(probe.prefix.begin(), prefix->second.begin(), prefix->second.end());
    probe.env.insert(probe.env.end(), row.env.begin(), row.env.end());
    if (row.via == "tls") probe.env.push_back({"CUPS_ENCRYPTION", "Always"});
    probe.addressSpace = row.addressSpace;
    probe.stdoutTo = row.stdoutTo;
    // The probe's own peak, as GNU time reads it: Run's counts the copy of
    // this suite it began as, which the rows beside make large. (Where
    // standard output is closed, time's file would take its place.)
    const bool measured = alone && row.stdoutTo == Command::Stdout::kCaptured;
    if (measured) probe.prefix.insert(probe.prefix.begin(), {"time", "-q", "-f", "%M", "-o", at + ".peak"});
    const Ran run = ::Run(probe);
    if (row.output.compare(0, 3, "...") == 0) {
      EXPECT_TRUE(EndsWith(run.out, row.output.substr(3))) << run.out.substr(0, 1000);
    } else {
      EXPECT_EQ(run.out, row.output);
    }
    EXPECT_TRUE(run.exited && run.status == 0) << run.err;
    // A run that stopped says why in one line of its own on standard error
    // (a row's whole, or from its source on); one that listed says nothing.
    const std::string err = OwnLines(run.err);
    const size_t from = row.err.compare(0, 14, "printer-probe:") == 0 ? 0 : std::min(err.find(" (") + 1, err.size());
    EXPECT_EQ(err.substr(from, row.err.size()), row.err);
    const bool stopped = EndsWith(row.output, "Exiting...\n" + std::string(kPrompt));
    EXPECT_EQ(stopped ? Count(err, "\n") : err.size(), stopped ? 1u : 0u) << err;
    EXPECT_EQ(stopped ? err.compare(0, 15, "printer-probe: ") : 0, 0) << err;
    EXPECT_EQ(err.find('\x1B'), std::string::npos) << err;
    // Neither before a row's limit, nor long after it, with room for a busy
    // machine; under valgrind or ASan, a hang still shows as Run ends it.
    EXPECT_GE(run.seconds, row.limit);
    EXPECT_LT(row.limit && alone ? run.seconds : 0, 2 * row.limit + 5);
    long peak = 0;
    EXPECT_TRUE(!measured || (std::ifstream(at + ".peak") >> peak && peak > 0 && peak <= 64L * 1024)) << peak << " KiB";
    EXPECT_EQ(row.connections ? fake.connections() : 0, row.connections);  // 0: not counted
  };
  // With a fake of its own, a row shares nothing: those that wait out a
  // limit all run at once, the rest beside them on 8 threads; on 2 under
  // valgrind, where a TLS handshake alone takes half a second of CPU, and
  // one starved of it by its neighbours would take 5 s and look silent.
  std::vector<size_t> waiting, working;
  std::string skipped;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    if ((row.addressSpace && !alone) || (row.again && valgrind)) continue;
    const bool namespaced = row.via.compare(0, 6, "across") == 0 || row.via.find("-names") != std::string::npos;
    std::string cannot = namespaced ? noNamespace : row.via.find("::1") != std::string::npos ? noIpv6 : "";
    if (cannot.empty() && row.via.compare(0, 7, "across ") == 0 && !scheduler->linkLocal())
      cannot = "no link-local address could be made in a network namespace";
    if (!cannot.empty())
      skipped += std::string("\n  ") + row.what + ": " + cannot;
    else if (row.addressSpace)
      check(row, path(i));
    else
      (row.limit ? waiting : working).push_back(i);
  }
  std::atomic<size_t> next{0};
  const int workers = valgrind ? 2 : 8;
  std::vector<std::thread> pool;
  pool.reserve(waiting.size() + workers);
  for (size_t i : waiting) pool.emplace_back([&, i] { check(rows[i], path(i)); });
  for (int n = 0; n < workers; ++n)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < working.size();) check(rows[working[i]], path(working[i]));
    });
  for (std::thread& thread : pool) thread.join();
  RemoveFolder(folder);
  if (!skipped.empty()) GTEST_SKIP() << "these rows were left out:" << skipped;
}

}  // namespace
