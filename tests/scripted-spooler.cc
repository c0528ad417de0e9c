// Test-only: a spooler that plays a script instead of asking a real one, so
// that every answer a spooler can give, sane or not, reaches the probe.
//
// PROBE_SCRIPT holds, in hex, the answers to the calls in the order the probe
// makes them (A1 W1 A2 W2: narrow and wide query, narrow and wide fill),
// separated by ';'. An answer succeeds ("ok") unless it says error=N, the code
// GetLastError then gives; needed=N and count=N are written back (count is by
// default the number of names); names=a,b are the records' names in UTF-8,
// '-' for a null one. A fill writes only the records that fit. At exit the
// program writes to stderr the calls it saw, how many heap blocks the probe
// still held, and the errno of any calloc that failed.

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

// A call the script did not foresee fails with ERROR_GEN_FAILURE.
struct Answer {
  bool ok = true;
  DWORD error = 31, needed = 0;
  long long count = -1;
  std::vector<std::string> names;  // kept here, outside the buffer, as a spooler may keep them
  std::vector<std::wstring> wide;
};

// Never destroyed: it outlives every atexit handler. The records point into
// the answers, which a deque never moves.
struct Session {
  std::deque<Answer> answers;
  size_t made = 0;
  std::string calls, callocFailures;
  std::set<void*> held;
}& session = *new Session;

Answer& NextAnswer(const char* call) {
  if (session.made == 0) {  // the first call reads the script, and has what it saw written at exit
    std::string script;     // in hex, as Wine would turn non-ASCII bytes into '?'
    for (const char* hex = getenv("PROBE_SCRIPT"); hex && hex[0] && hex[1]; hex += 2)
      script += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
    std::istringstream parts(script);
    for (std::string part; std::getline(parts, part, ';');) {
      Answer& answer = session.answers.emplace_back();
      std::istringstream words(part);
      for (std::string word; words >> word;) {
        const std::string key = word.substr(0, word.find('=')), value = word.substr(word.find('=') + 1);
        const auto number = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 0));
        answer.ok = answer.ok && key != "error";
        if (key == "error") answer.error = number;
        if (key == "needed") answer.needed = number;
        if (key == "count") answer.count = number;
        std::istringstream items(key == "names" ? value : "");
        for (std::string name; std::getline(items, name, ',');) {
          answer.names.push_back(name);
          answer.wide.push_back(DecodeUtf8(name.data(), name.size()));
        }
      }
    }
    atexit([] {
      fprintf(stderr, "calls:%s\nheld: %u\n%s", session.calls.c_str(), static_cast<unsigned>(session.held.size()),
              session.callocFailures.c_str());
    });
  }
  session.calls += std::string(" ") + call;
  if (session.made == session.answers.size()) session.answers.emplace_back().ok = false;
  return session.answers[session.made++];
}

template <typename Record>
BOOL Play(const char* call, LPBYTE buffer, DWORD cbBuf, LPDWORD needed, LPDWORD returned) {
  Answer& answer = NextAnswer(call);
  *needed = answer.needed;
  *returned = static_cast<DWORD>(answer.count < 0 ? answer.names.size() : answer.count);
  if (!answer.ok) SetLastError(answer.error);
  const size_t fit = buffer && answer.ok ? cbBuf / sizeof(Record) : 0;
  for (size_t i = 0; i < answer.names.size() && i < *returned && i < fit; ++i) {
    Record record{};
    if constexpr (std::is_same_v<Record, PRINTER_INFO_4A>)
      record.pPrinterName = answer.names[i] == "-" ? nullptr : &answer.names[i][0];
    else
      record.pPrinterName = answer.names[i] == "-" ? nullptr : &answer.wide[i][0];
    std::memcpy(buffer + i * sizeof(Record), &record, sizeof record);
  }
  return answer.ok;
}

}  // namespace

void* CountedCalloc(size_t count, size_t size) {
  void* block = calloc(count, size);
  const int error = errno;  // the probe reports calloc's errno, untouched by the set
  if (block) session.held.insert(block);
  if (!block) session.callocFailures += "calloc errno: " + std::to_string(error) + "\n";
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
