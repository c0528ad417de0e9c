/*
 * A scripted IPP server on a Unix socket. The constructor splits the script into steps, binds the
 * listener and starts Serve, which accepts connections and gives each one a thread of its own.
 * Each thread takes one whole HTTP request at a time with Drain, gets the next step from Step
 * through a counter that all connections share, and lets Answer build the IPP reply and deliver it
 * the way the step says; Answer's return value decides whether the connection waits for another
 * request. The destructor sets stop_, which every loop polls, then joins the threads. Front can
 * optionally put socat in front of the socket.
 */
#include "fake-scheduler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>

#include "run.h"

namespace {

// Big-endian, as IPP writes lengths and status codes: 300 gives bytes 0x01 0x2C.
std::string Two(size_t n) {
  return {static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
}
size_t Two(const std::string& bytes, size_t at) {
  // Going through uint8_t keeps a byte above 0x7F from sign-extending into the high bits.
  return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

std::string Attribute(char tag, const std::string& name, const std::string& value) {
  return tag + Two(name.size()) + name + Two(value.size()) + value;
}

// An IPP answer with that status, without its end tag.
std::string IppHead(uint16_t status) {
  return std::string("\x02\x00", 2) + Two(status) + std::string("\x00\x00\x00\x01\x01", 5) +
         Attribute('\x47', "attributes-charset", "utf-8") + Attribute('\x48', "attributes-natural-language", "en");
}

// A printer group; a type below 0 gives no printer-type, which only CUPS gives.
std::string Printer(const std::string& name, int type = 0, size_t typeBytes = 4) {
  // A four-byte big-endian integer whose low byte is type; substr keeps only the last typeBytes
  // bytes, so "type-bytes 2" sends a two-byte value.
  const std::string value = std::string(3, '\0') + static_cast<char>(type);
  return "\x04" + Attribute('\x42', "printer-name", name) +
         (type < 0 ? "" : Attribute('\x23', "printer-type", value.substr(4 - typeBytes)));
}

// Whether request asks for operation, posted to resource, and names the
// service in its third attribute, as ippserver wants it, by a URI a client
// of libcups could read back: an IPv6 host in brackets, nothing percent-encoded.
bool Asks(const std::string& request, size_t operation, const std::string& resource) {
  // The IPP body starts after the blank line; its operation id sits at offsets 2 and 3 of the
  // body.
  size_t at = request.find("\r\n\r\n") + 4;
  if (request.compare(0, resource.size() + 6, "POST " + resource + " ") != 0 || request.size() < at + 4 ||
      Two(request, at + 2) != operation)
    return false;
  std::string name, value;
  // 9 is the 8-byte head (version, operation, request id) plus one group tag byte.
  at += 9;  // past the message's head and its first group tag
  for (int attribute = 0; attribute < 3; ++attribute) {
    // Each attribute is a tag, a two-byte name length, the name, a two-byte value length and the
    // value; the lengths are checked before anything is read.
    if (request.size() < at + 5 || request.size() < at + 5 + Two(request, at + 1)) return false;
    name = request.substr(at + 3, Two(request, at + 1));
    value = request.substr(at + 5 + name.size(), Two(request, at + 3 + name.size()));
    at += 5 + name.size() + value.size();
  }
  // Either a bracketed IPv6 address with an optional zone after '+', or a plain host name, then a
  // port and /ipp/system or /ipp/print.
  static const std::regex kUri(R"(ipp://(\[[0-9a-fA-F:.]+(\+[^\]]+)?\]|[A-Za-z0-9.-]+):[0-9]+/ipp/(system|print))");
  // Only the third attribute's name and value are tested.
  return (name == "system-uri" || name == "printer-uri") && std::regex_match(value, kUri);
}

bool Send(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL makes a write to a closed client return an error instead of raising SIGPIPE.
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Takes a request in whole, as cupsd does, however slowly a busy machine sends it; false
// when the client went or sent nothing for two minutes (a kept connection's next request).
bool Drain(int fd, const std::atomic<bool>& stop, std::string* request) {
  request->clear();
  pollfd in = {fd, POLLIN, 0};
  for (int idle = 0;;) {
    const size_t end = request->find("\r\n\r\n"), length = request->find("Content-Length: ");
    // Done once the header lines have ended and the body holds as many bytes as Content-Length
    // announces; a Content-Length found after the headers, or none at all, counts as a body of 0
    // bytes.
    if (end != std::string::npos &&
        request->size() >= end + 4 + (length < end ? std::stoul(request->substr(length + 16)) : 0))
      return true;  // its header lines and the body they announce
    char chunk[4096];
    // The 100 ms poll lets stop_ be seen quickly; 1200 quiet polls make the two minutes.
    const int ready = poll(&in, 1, 100);
    const ssize_t got = ready > 0 ? recv(fd, chunk, sizeof chunk, 0) : 0;
    // A readable socket whose recv gives 0 or less has closed; otherwise only stop_ or the idle
    // limit ends the wait.
    if (ready > 0 ? got <= 0 : stop || ++idle >= 1200) return false;
    request->append(chunk, static_cast<size_t>(std::max<ssize_t>(got, 0)));
  }
}

}  // namespace

FakeScheduler::FakeScheduler(const std::string& path, const std::string& script, const std::string& front)
    : path_(path) {
  std::istringstream steps(script);
  for (std::string step; std::getline(steps, step, '|');) steps_.push_back(step);
  // A socket file left by an earlier run would make bind fail.
  unlink(path.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps a final NUL, so a path that is too long is cut short but stays
  // terminated.
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
    ADD_FAILURE() << "no fake scheduler at " << path << ": " << strerror(errno);
  // Serve starts before Front, so socat has a listener to relay to.
  serving_ = std::thread(&FakeScheduler::Serve, this);
  server_ = front.empty() ? path : Front(front);
}

FakeScheduler::~FakeScheduler() {
  // The negative pid signals socat's whole process group, which setsid made.
  if (socat_ > 0) kill(-socat_, SIGKILL);  // a child of its may spin past SIGTERM
  RemoveFolder(watcher_);
  stop_ = true;
  serving_.join();
  for (std::thread& client : clients_) client.join();
  if (listener_ >= 0) close(listener_);
  unlink(path_.c_str());
}

void FakeScheduler::Serve() {
  while (!stop_) {
    if (gone_) {
      // The path stays, with nobody listening behind it: connect() is refused.
      close(listener_);
      listener_ = -1;
      return;
    }
    pollfd fd = {listener_, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    clients_.emplace_back([this, client] {
      // Step is called once per request, so requests on every connection advance the same script.
      for (std::string request; Drain(client, stop_, &request) && Answer(client, Step(), request);) {
      }
      close(client);
    });
  }
}

const std::string& FakeScheduler::Step() {
  const size_t request = requests_++, last = steps_.size() - 1;
  // With "close | close | close | continue | again", last is 4 and requests 0, 1, 2, 3, 4, 5 take
  // steps 0, 1, 2, 3, 0, 1. Without "again", every request after the last step reuses the last
  // step.
  return steps_[steps_[last].find("again") != std::string::npos ? request % last : std::min(request, last)];
}

bool FakeScheduler::Answer(int client, const std::string& step, const std::string& request) {
  std::vector<std::string> printers = {"p0", "p1", "p2"};
  // Each word seen maps to 1; numeric words then overwrite that with the number that follows them.
  std::map<std::string, size_t> n = {{"type-bytes", 4}};  // each word's number, or 1
  std::string how = "ok", message, rest;
  std::istringstream words(step);
  // Base 0 reads a 0x prefix as hex and a leading 0 as octal.
  words >> std::setbase(0);  // 0x0401 as well as 40
  for (std::string word; words >> word;) {
    n[word] = 1;
    // These words take the rest of the step as their text, which empties the stream and ends the
    // loop.
    if (word == "message" || word == "printers" || word == "raw") std::getline(words >> std::ws, rest, '\0');
    rest.erase(rest.find_last_not_of(' ') + 1);
    if (word == "message") message = rest;
    if (word == "printers") printers.clear();
    std::istringstream names(word == "printers" ? rest : "");
    for (std::string name; std::getline(names, name, ',');) printers.push_back(name);
    if (std::string(" status fill type-bytes cut trickle spread truncate ").find(" " + word + " ") != std::string::npos)
      words >> n[word];
    if (word == "many" && words >> n["many"] >> n["long"]) printers.assign(n["many"], std::string(n["long"], 'x'));
    // Any word not listed here names the delivery; when there are several, the last one wins.
    if (std::string(" status fill type-bytes many gzip lone system message printers ").find(" " + word + " ") ==
        std::string::npos)
      how = word;
  }
  // The padding stands in the first printer's group, after its own attributes.
  const bool service = n.count("lone") || n.count("system"), lone = n.count("lone");
  std::string all, ipp = IppHead(static_cast<uint16_t>(n["status"])) +
                         (message.empty() ? "" : Attribute('\x41', "status-message", message));
  for (const std::string& name : printers) all += Printer(name, service ? -1 : 0, n["type-bytes"]);
  const size_t first = printers.empty() ? 0 : Printer(printers[0], service ? -1 : 0, n["type-bytes"]).size();
  ipp += all.substr(0, first);
  // Each pad is 13 bytes: the tag, two lengths and the 8-byte name "x0000000" (the leading 1 of i
  // is dropped). The +1 counts the end tag, so the finished message stays at or under fill bytes.
  for (size_t i = 10000000; ipp.size() + 13 + all.size() - first + 1 <= n["fill"]; ++i)  // 13: x0000000, no value
    ipp += Attribute('\x44', "x" + std::to_string(i).substr(1), "");
  ipp += all.substr(first) + "\x03";
  // A service refuses what it does not take, however the step has it answer.
  if (service && !Asks(request, lone ? 0x000B : 0x004F, lone ? "/ipp/print" : "/ipp/system"))
    ipp = IppHead(++refusals_ <= (lone ? 2 : 1) ? 0x0400 : 0x0500) + "\x03";
  if (n.count("gzip")) std::ofstream(path_ + ".ipp") << ipp;
  // The IPP body goes through a file beside the socket and is compressed with gzip -1.
  const std::string body = n.count("gzip") ? Run({{"gzip", "-1c", path_ + ".ipp"}}).out : ipp;
  const std::string head = "HTTP/1.1 200 " + (message.empty() ? "OK" : message) +
                           "\r\nContent-Type: application/ipp\r\n" +
                           (n.count("gzip") ? "Content-Encoding: gzip\r\n" : "");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", ok = head + length + body;
  if (how == "ok") return Send(client, ok);
  // The connection stays open, so the client waits for 100 bytes that never come.
  if (how == "unfinished")
    return Send(client, head + "Content-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body);
  if (how == "long-headers") {
    std::string links;
    for (int line = 0; line < 40; ++line) links += "Link: <" + std::string(1000, 'x') + ">\r\n";
    return Send(client, head + links + length + body);
  }
  if (how == "trickle" || how == "spread") {
    // spread divides with integers: 1000 ms over 300 bytes gives 3 ms per byte.
    const auto pause = std::chrono::milliseconds(how == "trickle" ? n[how] : n[how] / body.size());
    bool sent = Send(client, head + length);
    for (size_t at = 0; sent && !stop_ && at < body.size(); std::this_thread::sleep_for(pause))
      sent = Send(client, body.substr(at++, 1));
    return sent && !stop_;
  }
  // "cut 50" on a 400-byte message sends its first 200 bytes.
  if (how == "cut") Send(client, ok.substr(0, ok.size() * n[how] / 100));
  if (how == "close") Send(client, head + "Connection: close\r\n" + length + body);
  if (how == "unstated-length") Send(client, head + "Connection: close\r\n\r\n" + body);
  if (how == "gone") gone_ = true;
  // The threads test compares this count with the calls that timed out.
  stalls_ += how == "continue";
  // Only stop_ or a failed send, such as one to a client that has left, ends this loop.
  while (how == "continue" && !stop_ && Send(client, "HTTP/1.1 100 Continue\r\n\r\n"))
    std::this_thread::sleep_for(std::chrono::seconds(1));
  if (how == "endless") {
    std::string many;
    for (int i = 0; i < 300; ++i) many += Printer(std::string(200, 'x'));
    std::ostringstream start, more;
    // A chunked body: the IPP head is the first chunk, then 300 long printers are sent again and
    // again until a send fails.
    start << head << "Transfer-Encoding: chunked\r\n\r\n"
          << std::hex << IppHead(0).size() << "\r\n"
          << IppHead(0) << "\r\n";
    more << std::hex << many.size() << "\r\n" << many << "\r\n";
    for (bool sent = Send(client, start.str()); sent && !stop_;) sent = Send(client, more.str());
  }
  // Left unfinished, the connection kept open, as by a server that means to say more.
  if (how == "silence" || how == "truncate" || how == "raw") {
    // truncate N sends the header lines and N bytes of the body; raw sends the step's text as it
    // stands; silence sends nothing. Each then holds the connection for up to two minutes.
    Send(client, how == "truncate" ? ok.substr(0, ok.size() - body.size() + n[how]) : how == "raw" ? rest : "");
    for (int waited = 0; !stop_ && waited < 1200; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every delivery that reaches this point ends the connection; a word that is not a known
  // delivery fails the test.
  const std::string hows = " drop cut close unstated-length gone continue endless silence truncate raw ";
  if (hows.find(" " + how + " ") == std::string::npos) ADD_FAILURE() << "the fake takes no such step: " << step;
  return false;
}

std::string FakeScheduler::Front(const std::string& front) {
  const bool ipv6 = front.find("::1") != std::string::npos;
  // Port 0 lets the kernel choose the port, which socat's log then reports.
  std::string listen = ipv6 ? "TCP6-LISTEN:0" : "TCP-LISTEN:0";
  if (front == "tls") {
    const std::string request = "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=x";
    const Ran made = Run({SplitWords(request + " -keyout " + path_ + ".key -out " + path_ + ".pem")});
    // A self-signed P-256 certificate; without one there is no TLS front, and "" is returned.
    if (!made.exited || made.status != 0) return "";
    listen = "OPENSSL-LISTEN:0,cert=" + path_ + ".pem,key=" + path_ + ".key,verify=0,openssl-min-proto-version=TLS1.3";
  }
  // With fork, socat relays each connection in a child of its own.
  listen += std::string(",bind=") + (ipv6 ? "[::1]" : "127.0.0.1") + ",reuseaddr,fork";
  // A daemon in a session of its own, holding none of our output open; its log says its port.
  const Ran started = Run({{"sh", "-c", "setsid socat -d -d \"$0\" \"$1\" </dev/null >/dev/null 2>\"$2\" & echo $!",
                            listen, "UNIX-CONNECT:" + path_, path_ + ".log"}});
  // "echo $!" prints the pid of the background socat, which leads its new session.
  socat_ = started.exited && started.status == 0 ? std::atoi(started.out.c_str()) : -1;
  if (socat_ <= 0) return "";
  watcher_ = MakeTemporaryFolder({"kill", "-KILL", "--", "-" + std::to_string(socat_)});
  // A busy machine may be slow to start it. Its log and certificate lie beside the socket.
  for (int waited = 0; waited < 1200 && kill(socat_, 0) == 0; ++waited) {
    std::ifstream log(path_ + ".log");
    for (std::string line; std::getline(log, line);)
      if (line.find("listening on") != std::string::npos)
        return (front == "::1" ? "::1:" : ipv6 ? "[::1]:" : "127.0.0.1:") + line.substr(line.rfind(':') + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}
