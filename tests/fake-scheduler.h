// Test support: a scheduler that misbehaves on purpose, on a Unix socket, to
// show what the layer makes of answers no real cupsd gives, and of one that
// goes away or falls silent part way through a run.
#ifndef PRINTER_PROBE_TESTS_FAKE_SCHEDULER_H_
#define PRINTER_PROBE_TESTS_FAKE_SCHEDULER_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// How it answers is a script: steps apart by "|", taken in turn by the
// requests of all connections, the last by all after it ("again" starts
// over). A step's words say first what the answer holds (by default printers
// p0, p1 and p2, status 0): "status 0x0401"; "fill N", padding in the first
// printer up to N bytes; "many N L", N printers named by L "x"s; "type-bytes
// N" for each printer-type (IPP has 4); "gzip"; "message TEXT" (the rest of
// the step), a status-message and the HTTP reason phrase; "printers A,B"
// (the rest), or none; "lone" or "system", no printer-type (only CUPS gives
// one), as a lone printer (Get-Printer-Attributes at /ipp/print) or a System
// Service (Get-Printers at /ipp/system) would, refusing (0x0400) any other
// request, or one not naming it in its third attribute by a URI libcups could
// read, twice for a printer, once for a service, then failing it (0x0500).
// Then how it goes, by default "ok", whole: "drop", closed unanswered, as
// after an idle timeout; "cut N", N% of it, then closed; "close", saying
// "Connection: close", then closed; "unstated-length", ended by closing;
// "gone", closed, no one listening any more; "continue", "100 Continue" each
// second without end; "unfinished", its length 100 bytes more than it sends;
// "trickle N", a byte every N ms; "spread N", its bytes over N ms;
// "long-headers", 40 KiB of header lines; "endless", printer after printer;
// "silence", "truncate N" (the header lines and N bytes of the body) and
// "raw BYTES" (the rest of the step) keep the connection open, as a server
// that means to say more would.
class FakeScheduler {
 public:
  // With front "tcp", "tls" (TLS 1.3 as OpenSSL's servers speak it, session
  // tickets after the handshake), "::1" or "[::1]", socat stands in front,
  // relaying a free port of 127.0.0.1 or ::1 to path; it runs in a session
  // of its own, ended with this object, or by a watcher should the suite die.
  FakeScheduler(const std::string& path, const std::string& script, const std::string& front = "");
  ~FakeScheduler();
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;

  // path, or socat's address as front names it, "[::1]:PORT" say; "" when socat did not start.
  const std::string& server() const { return server_; }
  int connections() const { return connections_; }
  int stalls() const { return stalls_; }  // the requests answered by "continue"

 private:
  void Serve();
  std::string Front(const std::string& front);  // its address
  const std::string& Step();                    // the next request's
  // Whether the connection is to take the next request.
  bool Answer(int client, const std::string& step, const std::string& request);

  std::string path_, server_;
  std::vector<std::string> steps_;
  int listener_ = -1, socat_ = -1;
  std::atomic<bool> stop_{false}, gone_{false};
  std::atomic<int> connections_{0}, stalls_{0}, refusals_{0};
  std::atomic<size_t> requests_{0};
  std::vector<std::thread> clients_;
  std::thread serving_;
  std::string watcher_;  // a folder whose watcher ends socat should the suite die
};

#endif  // PRINTER_PROBE_TESTS_FAKE_SCHEDULER_H_
