#include "local-credentials.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ipp-transport.h"

namespace {

bool In(const char* set, char c) {
  return c != '\0' && std::strchr(set, c) != nullptr;
}

struct Scheme {
  std::string name;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// A challenge (RFC 9110, 11.6.1) as schemes and their parameters: a token
// followed by '=' is a parameter of the scheme before it, any other token
// names a scheme.
std::vector<Scheme> Read(const std::string& challenge) {
  std::vector<Scheme> schemes;
  size_t at = 0;
  const auto skip = [&](const char* these) {
    while (at < challenge.size() && In(these, challenge[at])) ++at;
  };
  while (at < challenge.size()) {
    skip(" \t,");
    const size_t start = at;
    while (at < challenge.size() && !In(" \t,=", challenge[at])) ++at;
    std::string token = challenge.substr(start, at - start);
    skip(" \t");
    if (at < challenge.size() && challenge[at] == '=') {
      skip("= \t");
      std::string value;
      if (at < challenge.size() && challenge[at] == '"') {
        for (++at; at < challenge.size() && challenge[at] != '"'; ++at) {
          if (challenge[at] == '\\' && at + 1 < challenge.size()) ++at;
          value += challenge[at];
        }
        ++at;
      } else {
        while (at < challenge.size() && !In(" \t,", challenge[at])) value += challenge[at++];
      }
      if (!schemes.empty()) schemes.back().parameters.emplace_back(std::move(token), std::move(value));
    } else if (!token.empty()) {
      schemes.push_back({std::move(token), {}});
    }
  }
  return schemes;
}

const Scheme* Find(const std::vector<Scheme>& schemes, const char* name) {
  for (const Scheme& scheme : schemes)
    if (strcasecmp(scheme.name.c_str(), name) == 0) return &scheme;
  return nullptr;
}

// libcups's test: its socket, the name localhost, or a loopback address.
bool OnThisMachine() {
  const std::string host = ServiceHost();
  if (cupsServer()[0] == '/' || strcasecmp(host.c_str(), "localhost") == 0) return true;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  return inet_pton(AF_INET6, host.c_str(), address) == 1 &&
         std::string(reinterpret_cast<char*>(address), 16) == std::string(15, '\0') + '\1';
}

// What goes into a header line must hold no space or control character.
bool Plain(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return !text.empty();
}

// The first word of a certificate file, as cupsd writes it: 32 hex digits.
std::string Certificate(const std::string& file) {
  std::ifstream in(file);
  std::string certificate;
  in.width(32);
  in >> certificate;
  return Plain(certificate) ? certificate : "";
}

}  // namespace

std::vector<std::string> OfferedSchemes(const std::string& challenge) {
  std::vector<std::string> names;
  for (const Scheme& scheme : Read(challenge)) names.push_back(scheme.name);
  return names;
}

std::string LocalCredentials(const std::string& challenge, std::string* tried) {
  tried->clear();
  if (!OnThisMachine()) return "";
  const std::vector<Scheme> schemes = Read(challenge);
  // The user libcups names is the one this process runs as: the socket
  // shows the scheduler who is asking.
  const std::string user = cupsUser();
  if (cupsServer()[0] == '/' && !std::getenv("GATEWAY_INTERFACE") && Find(schemes, "PeerCred") && Plain(user)) {
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_uid == getuid()) {
      *tried = "PeerCred";
      return "PeerCred " + user;
    }
  }
  const Scheme* local = Find(schemes, "Local");
  if (!local) return "";
  // The scheduler's state folder, as libcups finds it.
  const char* folder = std::getenv("CUPS_STATEDIR");
  const std::string certs = std::string(folder ? folder : "/run/cups") + "/certs/";
  std::string certificate = Certificate(certs + std::to_string(getpid()));
  // The root certificate, only where the scheduler offers it ("trc").
  bool rootOffered = false;
  for (const auto& parameter : local->parameters) rootOffered |= strcasecmp(parameter.first.c_str(), "trc") == 0;
  if (certificate.empty() && rootOffered) certificate = Certificate(certs + "0");
  if (certificate.empty()) return "";
  *tried = "Local";
  return "Local " + certificate;
}
