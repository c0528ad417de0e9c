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
// requests of all connections alike, the last one by all after it, unless
// it is "again", which starts over from the first. A step
// is words; first those of what the answer holds (by default, printers p0,
// p1 and p2 of status 0):
//   status 0x0401      its IPP status
//   fill N             the first printer padded with distinct attributes to make the answer N bytes
//   many N L           N printers, each named by L "x"s
//   type-bytes N       each printer-type in N bytes, where IPP has 4
//   gzip               compressed
//   lone, system       printers without printer-type, which only CUPS gives, from a lone printer
//                      (Get-Printer-Attributes at /ipp/print) or a System Service (Get-Printers at
//                      /ipp/system); any other request, or one that does not name it in its third
//                      attribute by a URI libcups could read, is refused (0x0400), two times for a
//                      lone printer, one for a service, and after that is an error (0x0500)
//   message TEXT       the rest of the step: a status-message, and the HTTP reason phrase
//   printers A,B       the rest of the step: the printers' names, none when it is empty
// then at most one of how it goes (by default "ok", the answer whole):
//   drop               the connection closed, unanswered, as after an idle timeout
//   cut N              N% of the answer, then the connection closed
//   gone               the connection closed, and no one listening any more
//   silence            taken in and never answered
//   continue           "100 Continue" every second, without end
//   unfinished         the answer, its length 100 bytes more than it sends
//   close              the answer saying "Connection: close", the connection closed after it
//   unstated-length    the answer with no length, ended by closing the connection
//   trickle N          the answer a byte every N ms
//   spread N           the answer's bytes over N ms in all
//   truncate N         the header lines and N bytes of the body
//   endless            printer after printer, without end
//   long-headers       40 KiB of header lines, past what the layer takes
//   raw BYTES          the rest of the step, as it is
// An answer left unfinished keeps its connection open as a server that
// means to say more would; after a whole one the next request is taken.
class FakeScheduler {
 public:
  FakeScheduler(const std::string& path, const std::string& script);
  ~FakeScheduler();
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;

  int connections() const { return connections_; }
  // The requests answered by "continue".
  int stalls() const { return stalls_; }

 private:
  void Serve();
  // The next request's step.
  const std::string& Step();
  // Whether the connection is to take the next request.
  bool Answer(int client, const std::string& step, const std::string& request);

  std::string path_;
  std::vector<std::string> steps_;
  int listener_ = -1;
  std::atomic<bool> stop_{false}, gone_{false};
  std::atomic<int> connections_{0}, stalls_{0}, refusals_{0};
  std::atomic<size_t> requests_{0};
  std::vector<std::thread> clients_;
  std::thread server_;
};

// socat in front of a fake scheduler, relaying a free TCP port of 127.0.0.1
// (or with ipv6 of ::1) to its socket at path; with tls it speaks TLS 1.3
// there, as OpenSSL's servers do (session tickets after the handshake), on a
// certificate made for it. It runs in a session of its own, ended with this
// object, or by a watcher should the suite be killed first.
class SocatFront {
 public:
  SocatFront(const std::string& path, bool tls, bool ipv6 = false);
  ~SocatFront();
  SocatFront(const SocatFront&) = delete;
  SocatFront& operator=(const SocatFront&) = delete;

  // "127.0.0.1:PORT" (or "::1:PORT", as CUPS_SERVER may name it) once it
  // listens; "" when it did not start.
  const std::string& address() const { return address_; }

 private:
  std::string watcher_;  // a folder whose watcher ends socat should the suite die
  int pid_ = -1;
  std::string address_;
};

#endif  // PRINTER_PROBE_TESTS_FAKE_SCHEDULER_H_
