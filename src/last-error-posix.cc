/*
 * Each thread keeps its own last error code: SetLastError stores it, GetLastError returns it, and
 * it reads 0 until first set.
 */
#include "last-error.h"

static thread_local DWORD lastError = 0;

DWORD GetLastError() {
  return lastError;
}

void SetLastError(DWORD code) {
  lastError = code;
}
