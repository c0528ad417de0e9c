#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef WHEN_GONE_SCRIPT
#error "WHEN_GONE_SCRIPT must name tests/when-gone.sh"
#endif

const char kPrompt[] = "\nPress a key to exit...\n";

namespace {

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Found on PATH as execvp would find it; a path is run as it is, so a file
// the kernel cannot execute fails with its own words (execvp would hand it
// to the shell).
std::string Program(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream dirs(name.find('/') == std::string::npos && path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access(dir.append("/").append(name).c_str(), X_OK) == 0) return dir;
  return name;
}

std::vector<std::string> Environment(const EnvList& env) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string name(*entry, strcspn(*entry, "="));
    if (std::none_of(env.begin(), env.end(), [&](const auto& set) { return set.first == name; }))
      environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : env) environment.push_back(std::string(name).append("=").append(value));
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Ends the child, telling the parent through report why (errno) it could not
// run the program.
[[noreturn]] void Fail(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t written = write(report, &error, sizeof error);
  _exit(127);
}

// Between the fork and the exec the child calls nothing that allocates: a
// lock another thread held at the fork (ASan's allocator's, say) would stay
// held in it for good.
[[noreturn]] void Child(const Command& command, const char* program, char* const* argv, char* const* envp,
                        const int out[2], const int err[2], int tty, int report) {
  setsid();
  if (tty >= 0) {
    ioctl(tty, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
  } else {
    // Never our own standard input: a child reading it would not run as
    // under CI, and might wait on a terminal.
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0) Fail(report);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (command.stdoutTo == Command::Stdout::kClosed) close(1);
    int gone[2];
    if (command.stdoutTo == Command::Stdout::kReaderGone && pipe(gone) == 0) {
      close(gone[0]);
      dup2(gone[1], 1);
      close(gone[1]);
    }
  }
  if (command.addressSpace > 0) {
    const rlimit limit{static_cast<rlim_t>(command.addressSpace), static_cast<rlim_t>(command.addressSpace)};
    setrlimit(RLIMIT_AS, &limit);
  }
  execve(program, argv, envp);
  Fail(report);
}

// Reads what fd holds now, without waiting.
void Drain(int fd, std::string* sink) {
  char chunk[4096];
  for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;)
    sink->append(chunk, static_cast<size_t>(got));
}

// What a terminal shows of bytes written forward, as the probe and Wine's
// console write: carriage returns go, "ESC [ n C" (cursor forward, Wine's
// console's space) is n spaces, and every other escape sequence shows nothing.
std::string Screen(const std::string& seen) {
  std::string text;
  for (size_t at = 0; at < seen.size(); ++at) {
    if (seen[at] == '\r') continue;
    if (seen[at] != '\x1b') {
      text += seen[at];
    } else if (at + 1 < seen.size() && seen[at + 1] == '[') {
      size_t end = at + 2;
      while (end < seen.size() && !(seen[end] >= 0x40 && seen[end] <= 0x7E)) ++end;
      if (end < seen.size() && seen[end] == 'C') text.append(std::max(1, atoi(&seen[at + 2])), ' ');
      at = end;
    } else {
      ++at;  // a two-byte escape
    }
  }
  return text;
}

// Reading key by key: whether the key is echoed as well is for the row to see.
bool Raw(int tty) {
  termios now{};
  return tcgetattr(tty, &now) == 0 && !(now.c_lflag & ICANON);
}

bool Same(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

Ran Run(const Command& command) {
  Ran ran;
  std::vector<std::string> words = command.prefix;
  words.insert(words.end(), command.argv.begin(), command.argv.end());
  std::vector<std::string> environment = Environment(command.env);
  const std::string program = words.empty() ? "" : Program(words[0]);
  const std::vector<char*> argv = Pointers(words), envp = Pointers(environment);
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2], tty = -1, master = -1;
  termios before{};
  const bool piped = !command.terminal && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  const bool onTerminal = command.terminal && openpty(&master, &tty, nullptr, nullptr, nullptr) == 0;
  if (words.empty() || !(piped || onTerminal) || pipe2(report, O_CLOEXEC) != 0) {
    ran.err = "cannot run: no pipe or terminal\n";
    return ran;
  }
  if (onTerminal) {
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(tty, F_SETFD, FD_CLOEXEC);
    tcgetattr(tty, &before);
  }
  const double started = Now();
  const pid_t pid = fork();
  if (pid == 0) Child(command, program.c_str(), argv.data(), envp.data(), out, err, tty, report[1]);
  for (const int fd : {out[1], err[1], report[1]}) close(fd);
  int error = 0;
  // No child: waiting on pid -1 would take any child's end for its own.
  if (pid < 0) error = errno;
  if (pid > 0 && read(report[0], &error, sizeof error) != sizeof error) error = 0;
  close(report[0]);
  if (error) ran.err = "cannot run " + words[0] + ": " + strerror(error) + "\n";

  const int readers[2] = {onTerminal ? master : out[0], err[0]};
  std::string* sinks[2] = {onTerminal ? &ran.seen : &ran.out, &ran.err};
  for (const int fd : readers)
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  // At a terminal: 0 until it is at the prompt and raw, 1 while it must go
  // on waiting, 2 once the key or signal went in.
  const bool acts = onTerminal && (!command.key.empty() || command.signal);
  int phase = acts ? 0 : 2;
  double windowEnds = 0;
  const double deadline = started + command.timeoutSeconds;
  int status = 0;
  while (pid > 0) {
    pollfd fds[2] = {{readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}};
    poll(fds, 2, 10);
    for (int i = 0; i < 2; ++i) Drain(readers[i], sinks[i]);
    rusage usage{};
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      ran.maxRssKb = usage.ru_maxrss;
      break;
    }
    if (phase == 0 && Screen(ran.seen).find(kPrompt) != std::string::npos && Raw(tty)) {
      ran.atPrompt = true;
      windowEnds = Now() + command.waitMs / 1000.0;
      phase = 1;
    }
    if (phase == 1 && Now() >= windowEnds) {
      // Still waiting, not on its way out however slowly: a wait that
      // ended would have put the terminal back.
      ran.waited = Raw(tty);
      if (!command.key.empty() && write(master, command.key.data(), command.key.size()) < 0) break;
      if (command.signal) kill(pid, command.signal);
      phase = 2;
    }
    if (Now() > deadline) {
      ran.timedOut = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  ran.seconds = Now() - started;
  for (int i = 0; i < 2; ++i) Drain(readers[i], sinks[i]);
  if (onTerminal) {
    termios after{};
    ran.restored = tcgetattr(tty, &after) == 0 && Same(before, after);
    ran.out = Screen(ran.seen);
  }
  for (const int fd : {out[0], err[0], master, tty})
    if (fd >= 0) close(fd);
  ran.exited = pid > 0 && !ran.timedOut && WIFEXITED(status);
  ran.status = ran.exited ? WEXITSTATUS(status) : -1;
  ran.signal = pid > 0 && !ran.timedOut && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ran;
}

Command Probe(const std::string& server, const std::string& program) {
  Command command{SplitWords(Env("PROBE_RUNNER"))};
  command.argv.push_back(program.empty() ? Env("PRINTER_PROBE", "printer-probe") : program);
  if (!server.empty()) command.env.push_back({"CUPS_SERVER", server});
  return command;
}

std::string Normalise(const std::string& text, bool crlf, std::vector<Range>* ranges) {
  std::string lines;
  for (size_t at = 0; at < text.size(); ++at) {
    if (crlf && text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
    if (crlf && text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) lines += "<LF>";
    lines += text[at];
  }
  // buffera[0xFIRST:0xLAST] and bufferw[...], the digits in the pointer's width.
  const auto hex = [](const std::string& digits) {
    return !digits.empty() && digits.size() <= 16 && digits.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  std::string masked;
  size_t copied = 0;
  for (size_t found = lines.find("buffer"); found != std::string::npos; found = lines.find("buffer", found + 1)) {
    const size_t open = found + 7, colon = lines.find(":0x", open), close = lines.find(']', open);
    if (open > lines.size() || !strchr("aw", lines[found + 6]) || lines.compare(open, 3, "[0x") != 0 || colon > close ||
        close == std::string::npos)
      continue;
    const std::string first = lines.substr(open + 3, colon - open - 3),
                      last = lines.substr(colon + 3, close - colon - 3);
    if (!hex(first) || !hex(last)) continue;
    if (ranges)
      ranges->push_back({lines.substr(found, 7), std::stoull(first, nullptr, 16), std::stoull(last, nullptr, 16),
                         static_cast<int>(first.size()), static_cast<int>(last.size())});
    masked += lines.substr(copied, open - copied) + "[{addr}:{addr}]";
    copied = close + 1;
    found = close;
  }
  return masked + lines.substr(copied);
}

std::string OwnLines(const std::string& err) {
  std::string own;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 2, "==") != 0) own += line + "\n";
  }
  return own;
}

std::string Listings(const std::vector<std::string>& names) {
  std::string items;
  for (size_t i = 0; i < names.size(); ++i)
    items += "  Item " + std::to_string(i) + "\n    pPrinterName: [" + names[i] + "]\n";
  return "\nPrinting ASCII results:\n" + items + "\nPrinting WIDE results:\n" + items;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::string Env(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string MakeTemporaryFolder(const std::vector<std::string>& command, const EnvList& env) {
  std::string folder = "/tmp/printer-probe-test.XXXXXX";
  if (!mkdtemp(&folder[0])) return "";
  // The watcher lives on as a daemon, so its output must not hold our pipes.
  Command watcher{{"sh", "-c", "setsid \"$@\" </dev/null >/dev/null 2>&1 &", "sh", WHEN_GONE_SCRIPT,
                   std::to_string(getpid()), folder}};
  watcher.argv.insert(watcher.argv.end(), command.begin(), command.end());
  watcher.env = env;
  Run(watcher);
  return folder;
}

void RemoveFolder(const std::string& folder) {
  if (!folder.empty()) Run({{"rm", "-rf", folder}});
}
