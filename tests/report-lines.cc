/*
 * Formats the probe's expected report lines for the suites, with every byte count or error code
 * printed by Both in decimal and then as eight hex digits.
 */
#include "report-lines.h"

#include <cstdio>

std::string Both(uint32_t value) {
  char text[32];
  // Both(122) gives "122(0x0000007A)". The 32 characters are enough for the longest result,
  // "-2147483648(0xFFFFFFFF)".
  snprintf(text, sizeof text, "%d(0x%08X)", static_cast<int>(value), value);
  return text;
}

std::string Needs(const char* call, uint32_t bytes) {
  return std::string(call) + "(1) needs a " + Both(bytes) + " bytes long buffer.\n";
}

std::string QueryFailed(const char* call, uint32_t code) {
  return std::string(call) + "(1) failed with " + Both(code) + " which is different than 122. Exiting...\n";
}

std::string FillFailed(const char* call, uint32_t code) {
  return std::string(call) + "(2) failed with " + Both(code) + ". Exiting...\n";
}

// With two records of 24 bytes, the middle reads "the first 48(0x00000030) represent 2 structures
// of size 24".
std::string Copied(const char* call, uint32_t copied, uint32_t records, uint32_t recordSize) {
  return std::string(call) + "(2) copied " + std::to_string(copied) + " bytes in the buffer out of which the first " +
         Both(records * recordSize) + " represent " + std::to_string(records) + " structures of size " +
         std::to_string(recordSize) + "\n";
}

std::string Item(size_t index, const std::string& name) {
  return "  Item " + std::to_string(index) + "\n    pPrinterName: [" + name + "]\n";
}

