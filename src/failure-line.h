// The layer's word to the user on a call that failed: one line on standard
// error, as the print system's own clients write theirs, that names where
// the call asked, which setting named it, as whom and how, and what came
// back. The probe's own report on standard output is left as it is.
#ifndef PRINTER_PROBE_FAILURE_LINE_H_
#define PRINTER_PROBE_FAILURE_LINE_H_

#include <string>

// The print service libcups names, as "HOST:PORT" or a socket's path.
std::string ServiceAddress();

// Which setting named that service: CUPS_SERVER, the ServerName of a
// client.conf (which one), or libcups's default.
std::string ServiceSource();

// "printer-probe: WHERE (SOURCE), as USER, ENCRYPTION: CAUSE", every control
// character from a server or a setting shown as U+FFFD.
std::string FailureLine(const std::string& cause, bool tls);

// Writes a line of the program's own ("printer-probe: TEXT") to standard
// error, control characters shown as U+FFFD.
void TellUser(const std::string& text);

#endif  // PRINTER_PROBE_FAILURE_LINE_H_
