/*
 * Starts a CUPS scheduler of the test's own through PRIVATE_CUPSD_SCRIPT in a fresh folder under
 * /tmp, then runs lpadmin and lpstat against it. The constructor takes the socket and address from
 * what the script leaves in that folder. Every command goes through Lp, which points CUPS_SERVER,
 * HOME and the state folder at it and tells the script the kind and the owning process. Stop stops
 * it at most once; the destructor kills it only if it is still running, then removes the folder.
 */
#include "private-scheduler.h"

#include <unistd.h>

#include <fstream>

#ifndef PRIVATE_CUPSD_SCRIPT
#error "PRIVATE_CUPSD_SCRIPT must name tests/private-cupsd.sh"
#endif

// Not in a MakeTemporaryFolder: its watcher could remove the folder before
// the script's own stops the scheduler.
PrivateScheduler::PrivateScheduler(Kind kind, const std::vector<std::string>& queues) : kind_(kind) {
  std::string pattern = "/tmp/printer-probe-cupsd.XXXXXX";
  // mkdtemp fills in the XXXXXX in place; if it fails, folder_ stays empty and started_ stays
  // false.
  if (!mkdtemp(&pattern[0])) return;
  folder_ = pattern;
  std::vector<std::string> argv = {PRIVATE_CUPSD_SCRIPT, "start", folder_};
  argv.insert(argv.end(), queues.begin(), queues.end());
  // socket_ is set only after the start succeeds, so the start command itself runs with an empty
  // CUPS_SERVER.
  started_ = Lp(argv).empty();
  if (started_) socket_ = folder_ + "/cups.sock";
  std::string port;
  // address_ stays "" unless the script wrote a port file, for example "631" gives
  // "localhost:631".
  if (std::ifstream(folder_ + "/port") >> port) address_ = "localhost:" + port;
}

PrivateScheduler::~PrivateScheduler() {
  if (started_) Lp({PRIVATE_CUPSD_SCRIPT, "stop", folder_, "KILL"});
  RemoveFolder(folder_);
}

std::string PrivateScheduler::Stop() {
  if (!started_) return "";
  // Cleared before the call, so the destructor sends no KILL even if this stop fails.
  started_ = false;
  return Lp({PRIVATE_CUPSD_SCRIPT, "stop", folder_});
}

std::vector<std::string> PrivateScheduler::Across() const {
  std::string pid;
  std::ifstream(folder_ + "/cupsd.pid") >> pid;
  return {"nsenter", "--net=/proc/" + pid + "/ns/net"};
}

bool PrivateScheduler::linkLocal() const {
  return access((folder_ + "/link-local").c_str(), F_OK) == 0;
}

std::string PrivateScheduler::Lp(const std::vector<std::string>& argv, std::string* out) const {
  // Indexed by the Kind's value, so its order must match the enum: kAcrossANetwork, which is 2,
  // gives "across".
  const char* const kinds[] = {"open", "refusing", "across", "authenticating", "no-credentials"};
  Command command{argv};
  // HOME in the folder: no one's own lpoptions adds destinations to lpstat's.
  command.env = {{"CUPS_SERVER", socket_},
                 {"HOME", folder_},
                 {"CUPS_STATEDIR", folder_ + "/state"},  // where it leaves its certificates
                 {"PRIVATE_CUPSD_KIND", kinds[static_cast<int>(kind_)]},
                 {"PRIVATE_CUPSD_PORT", kind_ == Kind::kAuthenticating || kind_ == Kind::kNoCredentials ? "any" : ""},
                 {"PRIVATE_CUPSD_OWNER", std::to_string(getpid())}};
  const Ran ran = Run(command);
  if (out) *out = ran.out;
  // A failure message starts with the program, as in "lpadmin failed: " followed by its output.
  return ran.exited && ran.status == 0 ? "" : argv[0] + " failed: " + ran.out + ran.err;
}

std::string PrivateScheduler::AddQueue(const std::string& name, const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {"lpadmin", "-p", name, "-E", "-v", "file:///dev/null"};
  argv.insert(argv.end(), options.begin(), options.end());
  return Lp(argv);
}

std::string PrivateScheduler::DeleteQueue(const std::string& name) const {
  return Lp({"lpadmin", "-x", name});
}

std::vector<std::string> PrivateScheduler::LpstatNames(const std::string& user, const std::string& server) const {
  std::string out;
  std::vector<std::string> argv = {"env", "CUPS_SERVER=" + (server.empty() ? socket_ : server), "lpstat", "-e"};
  // runuser goes in front of env, so lpstat runs as that user with CUPS_SERVER still set.
  if (!user.empty()) argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
  Lp(argv, &out);
  return SplitWords(out);  // a queue's name holds no white space
}
