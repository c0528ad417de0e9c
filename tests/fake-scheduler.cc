#include "fake-scheduler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "run.h"

namespace {

std::string Two(size_t n) {
  return {static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
}
size_t Two(const std::string& bytes, size_t at) {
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
  const std::string value = std::string(3, '\0') + static_cast<char>(type);
  return "\x04" + Attribute('\x42', "printer-name", name) +
         (type < 0 ? "" : Attribute('\x23', "printer-type", value.substr(4 - typeBytes)));
}

std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  std::string out(compressBound(bytes.size()) + 32, '\0');
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);  // 16: a gzip wrapper
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  return out.substr(0, stream.total_out);
}

// Whether request asks for operation, posted to resource, and names the
// service in its third attribute, as ippserver wants it, by a URI a client
// of libcups could read back: an IPv6 host in brackets, nothing percent-encoded.
bool Asks(const std::string& request, size_t operation, const std::string& resource) {
  size_t at = request.find("\r\n\r\n") + 4;
  if (request.compare(0, resource.size() + 6, "POST " + resource + " ") != 0 || request.size() < at + 4 ||
      Two(request, at + 2) != operation)
    return false;
  std::string name, value;
  at += 9;  // past the message's head and its first group tag
  for (int attribute = 0; attribute < 3; ++attribute) {
    if (request.size() < at + 5 || request.size() < at + 5 + Two(request, at + 1)) return false;
    name = request.substr(at + 3, Two(request, at + 1));
    value = request.substr(at + 5 + name.size(), Two(request, at + 3 + name.size()));
    at += 5 + name.size() + value.size();
  }
  static const std::regex kUri(R"(ipp://(\[[0-9a-fA-F:.]+(\+[^\]]+)?\]|[A-Za-z0-9.-]+):[0-9]+/ipp/(system|print))");
  return (name == "system-uri" || name == "printer-uri") && std::regex_match(value, kUri);
}

bool Send(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether request holds its header lines and the body they announce.
bool Whole(const std::string& request) {
  const size_t end = request.find("\r\n\r\n"), length = request.find("Content-Length: ");
  return end != std::string::npos &&
         request.size() >= end + 4 + (length < end ? std::stoul(request.substr(length + 16)) : 0);
}

// Takes a request in, whole, as cupsd does: however slowly a busy machine
// sends it, a pause is never taken for its end. False when the client went
// or sent nothing for two minutes (a kept connection's next request).
bool Drain(int fd, const std::atomic<bool>& stop, std::string* request) {
  request->clear();
  pollfd in = {fd, POLLIN, 0};
  for (int idle = 0; !Whole(*request);) {
    if (poll(&in, 1, 100) == 0) {
      if (stop || ++idle >= 1200) return false;
      continue;
    }
    char chunk[4096];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    request->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// The step's next word from *at on, *at then past it.
std::string Word(const std::string& step, size_t* at) {
  const size_t from = std::min(step.find_first_not_of(' ', *at), step.size());
  *at = std::min(step.find(' ', from), step.size());
  return step.substr(from, *at - from);
}
size_t Number(const std::string& step, size_t* at) {
  return std::stoul(Word(step, at), nullptr, 0);
}

// An IPP answer with its printers; the padding up to fillTo stands in the
// first printer's group, after its own attributes.
std::string IppAnswer(uint16_t status, const std::vector<std::string>& names, size_t fillTo, int type, size_t typeBytes,
                      const std::string& message) {
  std::string printers;
  for (const std::string& name : names) printers += Printer(name, type, typeBytes);
  const size_t first = names.empty() ? 0 : Printer(names[0], type, typeBytes).size();
  std::string answer = IppHead(status) + (message.empty() ? "" : Attribute('\x41', "status-message", message)) +
                       printers.substr(0, first);
  char name[16];
  const size_t padding = 13;  // a keyword of an 8-byte name and no value
  for (int n = 0; answer.size() + padding + printers.size() - first + 1 <= fillTo; ++n) {
    snprintf(name, sizeof name, "x%07d", n);
    answer += Attribute('\x44', name, "");
  }
  return answer + printers.substr(first) + "\x03";
}

}  // namespace

FakeScheduler::FakeScheduler(const std::string& path, const std::string& script) : path_(path) {
  std::istringstream steps(script);
  for (std::string step; std::getline(steps, step, '|');) {
    const size_t from = std::min(step.find_first_not_of(' '), step.size());
    steps_.push_back(step.substr(from, step.find_last_not_of(' ') + 1 - from));
  }
  unlink(path.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 16) == 0)
    server_ = std::thread(&FakeScheduler::Serve, this);
  else
    ADD_FAILURE() << "no fake scheduler at " << path << ": " << strerror(errno);
}

FakeScheduler::~FakeScheduler() {
  stop_ = true;
  if (server_.joinable()) server_.join();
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
      for (std::string request; Drain(client, stop_, &request) && Answer(client, Step(), request);) {
      }
      close(client);
    });
  }
}

const std::string& FakeScheduler::Step() {
  const size_t request = requests_++, last = steps_.size() - 1;
  return steps_[steps_[last] == "again" ? request % last : std::min(request, last)];
}

bool FakeScheduler::Answer(int client, const std::string& step, const std::string& request) {
  uint16_t status = 0;
  std::vector<std::string> printers = {"p0", "p1", "p2"};
  size_t fill = 0, typeBytes = 4, n = 0, d = 1;
  bool gzip = false;
  std::string service, message, how = "ok", rest;
  for (size_t at = 0; at < step.size();) {
    const std::string word = Word(step, &at);
    if (word == "message" || word == "printers" || word == "raw") {
      rest = step.substr(std::min(at + 1, step.size()));
      at = step.size();
    }
    if (word == "status") {
      status = static_cast<uint16_t>(Number(step, &at));
    } else if (word == "fill") {
      fill = Number(step, &at);
    } else if (word == "many") {
      n = Number(step, &at);
      printers.assign(n, std::string(Number(step, &at), 'x'));
    } else if (word == "type-bytes") {
      typeBytes = Number(step, &at);
    } else if (word == "gzip") {
      gzip = true;
    } else if (word == "lone" || word == "system") {
      service = word;
    } else if (word == "message") {
      message = rest;
    } else if (word == "printers") {
      std::istringstream names(rest);
      printers.clear();
      for (std::string name; std::getline(names, name, ',');) printers.push_back(name);
    } else if (!word.empty()) {
      how = word;
      if (how == "cut") sscanf(Word(step, &at).c_str(), "%zu/%zu", &n, &d);
      if (how == "trickle" || how == "spread" || how == "truncate") n = Number(step, &at);
    }
  }
  // A service refuses what it does not take, however the step has it answer.
  const bool lone = service == "lone";
  std::string ipp = IppAnswer(status, printers, fill, service.empty() ? 0 : -1, typeBytes, message);
  if (!service.empty() && !Asks(request, lone ? 0x000B : 0x004F, lone ? "/ipp/print" : "/ipp/system"))
    ipp = IppHead(++refusals_ <= (lone ? 2 : 1) ? 0x0400 : 0x0500) + "\x03";
  const std::string body = gzip ? Gzip(ipp) : ipp;
  const std::string head = "HTTP/1.1 200 " + (message.empty() ? "OK" : message) +
                           "\r\nContent-Type: application/ipp\r\n" + (gzip ? "Content-Encoding: gzip\r\n" : "");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", ok = head + length + body;
  if (how == "ok") return Send(client, ok);
  if (how == "unfinished")
    return Send(client, head + "Content-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body);
  if (how == "long-headers") {
    std::string links;
    for (int line = 0; line < 40; ++line) links += "Link: <" + std::string(1000, 'x') + ">\r\n";
    return Send(client, head + links + length + body);
  }
  if (how == "trickle" || how == "spread") {
    const auto pause = std::chrono::milliseconds(how == "trickle" ? n : n / body.size());
    if (!Send(client, head + length)) return false;
    for (char byte : body) {
      if (stop_ || !Send(client, std::string(1, byte))) return false;
      std::this_thread::sleep_for(pause);
    }
    return true;
  }
  if (how == "cut") Send(client, ok.substr(0, ok.size() * n / d));
  if (how == "close") Send(client, head + "Connection: close\r\n" + length + body);
  if (how == "unstated-length") Send(client, head + "Connection: close\r\n\r\n" + body);
  if (how == "gone") gone_ = true;
  if (how == "continue") {
    ++stalls_;
    while (!stop_ && Send(client, "HTTP/1.1 100 Continue\r\n\r\n"))
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (how == "endless") {
    std::string many, first = IppHead(0);
    for (int i = 0; i < 300; ++i) many += Printer(std::string(200, 'x'));
    char size[32], firstSize[32];
    snprintf(size, sizeof size, "%zx\r\n", many.size());
    snprintf(firstSize, sizeof firstSize, "%zx\r\n", first.size());
    bool sent = Send(client, head + "Transfer-Encoding: chunked\r\n\r\n" + firstSize + first + "\r\n");
    while (sent && !stop_) sent = Send(client, size + many + "\r\n");
  }
  // The answer left unfinished: the connection kept open, as by a server
  // that means to say more.
  if (how == "silence" || how == "truncate" || how == "raw") {
    Send(client, how == "truncate" ? ok.substr(0, ok.size() - body.size() + n) : how == "raw" ? rest : "");
    for (int waited = 0; !stop_ && waited < 1200; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string hows = " drop cut close unstated-length gone continue endless silence truncate raw ";
  if (hows.find(" " + how + " ") == std::string::npos) ADD_FAILURE() << "the fake takes no such step: " << step;
  return false;
}

SocatFront::SocatFront(const std::string& path, bool tls, bool ipv6) : folder_(MakeTemporaryFolder({})) {
  std::string listen = (ipv6 ? "TCP6-LISTEN:0" : "TCP-LISTEN:0");
  if (tls) {
    const std::string key = folder_ + "/key.pem", cert = folder_ + "/cert.pem";
    const std::string request = "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=x";
    const Ran made = Run({SplitWords(request + " -keyout " + key + " -out " + cert)});
    if (!made.exited || made.status != 0) return;
    listen = "OPENSSL-LISTEN:0,cert=" + cert + ",key=" + key + ",verify=0,openssl-min-proto-version=TLS1.3";
  }
  listen += std::string(",bind=") + (ipv6 ? "[::1]" : "127.0.0.1") + ",reuseaddr,fork";
  // A daemon in a session of its own, which says in its log which port it
  // took once it listens, and holds none of the suite's output open.
  const std::string log = folder_ + "/log";
  const Ran started = Run({{"sh", "-c", "setsid socat -d -d \"$0\" \"$1\" </dev/null >/dev/null 2>\"$2\" & echo $!",
                            listen, "UNIX-CONNECT:" + path, log}});
  pid_ = started.exited && started.status == 0 ? std::atoi(started.out.c_str()) : -1;
  if (pid_ <= 0) return;
  watcher_ = MakeTemporaryFolder({"kill", "--", "-" + std::to_string(pid_)});
  // A busy machine may be slow to start it.
  for (int waited = 0; waited < 1200 && kill(pid_, 0) == 0; ++waited) {
    std::ifstream file(log);
    const std::string said{std::istreambuf_iterator<char>(file), {}};
    const size_t at = said.find("listening on");
    if (at != std::string::npos && said.find('\n', at) != std::string::npos) {
      const std::string line = said.substr(at, said.find('\n', at) - at);
      address_ = (ipv6 ? "::1:" : "127.0.0.1:") + line.substr(line.rfind(':') + 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SocatFront::~SocatFront() {
  if (pid_ > 0) kill(-pid_, SIGTERM);
  RemoveFolder(watcher_);
  RemoveFolder(folder_);
}
