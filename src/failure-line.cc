#include "failure-line.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ipp-transport.h"
#include "printer-pack.h"
#include "utf8.h"

namespace {

// Whether a client.conf names a server: libcups reads its ServerName lines,
// the last one standing.
bool NamesAServer(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  bool names = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string directive, value;
    words >> directive >> value;
    if (strcasecmp(directive.c_str(), "ServerName") == 0 && !value.empty()) names = true;
  }
  return names;
}

const char* Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::string ServiceAddress() {
  const char* server = cupsServer();
  if (server[0] == '/') return server;
  // An IPv6 address goes in brackets before its port, as in a URL.
  std::string host = ServiceHost();
  unsigned char address[16];
  if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), address) == 1) host = "[" + host + "]";
  return host + ":" + std::to_string(ippPort());
}

std::string ServiceSource() {
  // The places libcups looks, in its order: the user's own client.conf is
  // read after the system's and wins.
  if (Set("CUPS_SERVER")) return "CUPS_SERVER";
  // Set but empty, it still keeps libcups from the files.
  if (std::getenv("CUPS_SERVER")) return "an empty CUPS_SERVER: the default";
  const char* home = Set("HOME");
  const char* root = Set("CUPS_SERVERROOT");
  for (const std::string& file : {home ? std::string(home) + "/.cups/client.conf" : std::string(),
                                  std::string(root ? root : "/etc/cups") + "/client.conf"})
    if (!file.empty() && NamesAServer(file)) return "ServerName of " + file;
  // What is left is libcups's default, unless the program chose the server
  // itself (cupsSetServer).
  const std::string server = cupsServer();
  if (server == "/run/cups/cups.sock") return "the default socket";
  return server == "localhost" ? "no server named, and no /run/cups/cups.sock" : "named by the program";
}

std::string FailureLine(const std::string& cause, bool tls) {
  const http_encryption_t encryption = cupsEncryption();
  const bool asked = encryption == HTTP_ENCRYPTION_REQUIRED || encryption == HTTP_ENCRYPTION_ALWAYS;
  const char* how = !tls ? "not encrypted" : asked ? "TLS required" : "TLS, as the server asked";
  return ServiceAddress() + " (" + ServiceSource() + "), as " + cupsUser() + ", " + how + ": " + cause;
}

void TellUser(const std::string& text) {
  const std::wstring shown = ShowableName("printer-probe: " + text);
  std::fprintf(stderr, "%s\n", EncodeUtf8(shown.data(), shown.size()).c_str());
}
