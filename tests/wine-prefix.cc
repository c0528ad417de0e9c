#include "wine-prefix.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run.h"

#ifndef NO_32_BIT_CASES
#error "NO_32_BIT_CASES must give the words that begin a skipped 32-bit case"
#endif

const std::string& WhyWindowsBuildCannotRun(int bits) {
  static const std::string runs;
  if (bits != 32) return runs;
  static const std::string why = []() -> std::string {
    const std::string cannot = std::string(NO_32_BIT_CASES) + ": ", loader = Env("PROBE_RUNNER");
    // What the 32-bit install step brings; a day the i386 archive is out of
    // step with the amd64 one leaves them out.
    for (const std::string& file : {loader, std::string("/usr/lib/i386-linux-gnu/libcups.so.2")})
      if (access(file.c_str(), F_OK) != 0)
        return cannot + "Wine's 32-bit half is not installed (wine32:i386, libcups2t64:i386 or libcups2:i386): no " +=
               file;
    Command version{{loader, "--version"}};
    version.timeoutSeconds = 300;  // a busy machine's slowness is no reason to skip
    const Ran ran = Run(version);
    if (ran.exited && ran.status == 0) return "";
    std::string words = ran.out + ran.err;
    while (!words.empty() && words.back() == '\n') words.pop_back();
    const std::string gave = loader + " --version gave " +
                             (ran.exited ? "exit status " + std::to_string(ran.status) : "no exit") +
                             (words.empty() ? "" : ": " + words);
    // The kernel's own words when it executes no 32-bit program at all.
    if (words.find(strerror(ENOEXEC)) != std::string::npos)
      return cannot + "the kernel runs no 32-bit program: " + gave;
    return cannot + "Wine failed: " + gave;
  }();
  return why;
}
