// Test-only: a spooler that plays a script instead of asking a real one, so
// that every answer a spooler can give, sane or not, reaches the probe.
//
// PROBE_SCRIPT holds the answers to the calls in the order the probe makes
// them (A1 W1 A2 W2: narrow and wide query, narrow and wide fill), each a list
// of words, separated by ';'. An answer succeeds ("ok") unless it says error=N,
// the code GetLastError then gives; needed=N and count=N are written back (by
// default count is the number of names), and names=a,b are the records' names
// in UTF-8, '-' for a null one. A fill writes only the records that fit. At
// exit the program writes to stderr the calls it saw, how many heap blocks
// the probe still held, and the errno of any calloc that failed.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "spooler.h"
#include "utf8.h"

namespace {

// By default, what a call the script did not foresee gets: ERROR_GEN_FAILURE.
struct Answer {
  bool ok = false;
  DWORD error = 31, needed = 0;
  long long count = -1;
  // The names live here, outside the buffer, as a spooler may keep them.
  std::vector<std::string> names;
  std::vector<std::wstring> wide;
};

struct Session {
  std::deque<Answer> answers;  // the records point into them: never moved
  size_t made = 0;
  std::string calls, callocFailures;
  std::set<void*> held;
};

Session& session = *new Session;  // outlives every atexit handler

Answer Parse(const std::string& text) {
  Answer answer;
  answer.ok = true;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    const std::string key = word.substr(0, equals), value = equals == std::string::npos ? "" : word.substr(equals + 1);
    const DWORD number = key == "names" || value.empty() ? 0 : static_cast<DWORD>(std::stoul(value, nullptr, 0));
    answer.ok = answer.ok && key != "error";
    if (key == "error") answer.error = number;
    if (key == "needed") answer.needed = number;
    if (key == "count") answer.count = number;
    std::istringstream items(key == "names" ? value : "");
    for (std::string name; std::getline(items, name, ',');) {
      answer.names.push_back(name);
      answer.wide.push_back(DecodeUtf8(name.data(), name.size()));
    }
    if (std::string(" ok error needed count names ").find(" " + key + " ") == std::string::npos)
      fprintf(stderr, "a script word it does not know: %s\n", word.c_str());
  }
  if (answer.count < 0) answer.count = static_cast<long long>(answer.names.size());
  return answer;
}

Answer& NextAnswer(const char* call) {
  if (session.made == 0) {
    std::istringstream parts(getenv("PROBE_SCRIPT") ? getenv("PROBE_SCRIPT") : "");
    for (std::string part; std::getline(parts, part, ';');) session.answers.push_back(Parse(part));
    atexit([] {
      fprintf(stderr, "calls:%s\nheld: %u\n%s", session.calls.c_str(), static_cast<unsigned>(session.held.size()),
              session.callocFailures.c_str());
    });
  }
  session.calls += std::string(" ") + call;
  if (session.made == session.answers.size()) session.answers.emplace_back();
  return session.answers[session.made++];
}

template <typename Record>
BOOL Play(const char* call, LPBYTE buffer, DWORD cbBuf, LPDWORD needed, LPDWORD returned) {
  Answer& answer = NextAnswer(call);
  *needed = answer.needed;
  *returned = static_cast<DWORD>(answer.count);
  if (!answer.ok) {
    SetLastError(answer.error);
    return 0;
  }
  const size_t fit = buffer ? cbBuf / sizeof(Record) : 0;
  for (size_t i = 0; i < answer.names.size() && i < static_cast<size_t>(answer.count) && i < fit; ++i) {
    Record record{};
    if constexpr (std::is_same_v<Record, PRINTER_INFO_4A>)
      record.pPrinterName = answer.names[i] == "-" ? nullptr : &answer.names[i][0];
    else
      record.pPrinterName = answer.names[i] == "-" ? nullptr : &answer.wide[i][0];
    std::memcpy(buffer + i * sizeof(Record), &record, sizeof record);
  }
  return 1;
}

}  // namespace

void* CountedCalloc(size_t count, size_t size) {
  void* block = calloc(count, size);
  const int error = errno;  // the probe reports calloc's errno, untouched by the set
  if (block)
    session.held.insert(block);
  else
    session.callocFailures += "calloc errno: " + std::to_string(error) + "\n";
  errno = error;
  return block;
}

void CountedFree(void* block) {
  if (block && session.held.erase(block) == 0) fprintf(stderr, "freed a block it never obtained\n");
  free(block);
}

BOOL EnumPrintersA(DWORD, LPSTR, DWORD, LPBYTE pPrinterEnum, DWORD cbBuf, LPDWORD pcbNeeded, LPDWORD pcReturned) {
  return Play<PRINTER_INFO_4A>(pPrinterEnum ? "A2" : "A1", pPrinterEnum, cbBuf, pcbNeeded, pcReturned);
}

BOOL EnumPrintersW(DWORD, LPWSTR, DWORD, LPBYTE pPrinterEnum, DWORD cbBuf, LPDWORD pcbNeeded, LPDWORD pcReturned) {
  return Play<PRINTER_INFO_4W>(pPrinterEnum ? "W2" : "W1", pPrinterEnum, cbBuf, pcbNeeded, pcReturned);
}
