// Test support: a CUPS scheduler of the test's own (tests/private-cupsd.sh),
// started with its queues already there; lpadmin adds more.
#ifndef PRINTER_PROBE_TESTS_PRIVATE_SCHEDULER_H_
#define PRINTER_PROBE_TESTS_PRIVATE_SCHEDULER_H_

#include <string>
#include <vector>

#include "run.h"

class PrivateScheduler {
 public:
  // As private-cupsd.sh tells; the one across a network is reached at
  // kAcrossANetwork by programs run through Across(). The last two listen
  // at address() too.
  enum class Kind { kOpen, kRefusing, kAcrossANetwork, kAuthenticating, kNoCredentials };
  static constexpr const char* kAcrossANetwork = "198.51.100.1:631";
  // Starts it with these queues (printers to /dev/null); check started().
  explicit PrivateScheduler(Kind kind = Kind::kOpen, const std::vector<std::string>& queues = {});
  ~PrivateScheduler();
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  bool started() const { return started_; }
  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return folder_; }
  const std::string& address() const { return address_; }  // "localhost:PORT", or ""
  std::vector<std::string> Across() const;
  bool linkLocal() const;  // whether it listens on a link-local address too (across a network)

  // Each returns "", or the command's own words on failure.
  std::string AddQueue(const std::string& name, const std::vector<std::string>& options = {}) const;
  std::string DeleteQueue(const std::string& name) const;
  std::string Stop();
  // What `lpstat -e` lists to this process's user or another, at the socket or server.
  std::vector<std::string> LpstatNames(const std::string& user = "", const std::string& server = "") const;

 private:
  std::string Lp(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  Kind kind_;
  std::string folder_, socket_, address_;
  bool started_ = false;
};

#endif  // PRINTER_PROBE_TESTS_PRIVATE_SCHEDULER_H_
