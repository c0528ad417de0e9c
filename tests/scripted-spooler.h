// Test-only, force-included into the probe built as the scripted program:
// counts its heap blocks, so a test can tell every path out released them.
#ifndef PRINTER_PROBE_TESTS_SCRIPTED_SPOOLER_H_
#define PRINTER_PROBE_TESTS_SCRIPTED_SPOOLER_H_

// Every header the probe uses first: the names below reach only its own calls.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "spooler.h"

void* CountedCalloc(size_t count, size_t size);
void CountedFree(void* block);
#define calloc CountedCalloc
#define free CountedFree

#endif  // PRINTER_PROBE_TESTS_SCRIPTED_SPOOLER_H_
