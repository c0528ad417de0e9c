// The credentials a CUPS scheduler on this machine takes without a
// password, as libcups gives them when it is asked to authenticate:
// PeerCred over the scheduler's socket, or the certificate the scheduler
// leaves in its state folder (Local). Nothing is ever sent across a network.
#ifndef PRINTER_PROBE_LOCAL_CREDENTIALS_H_
#define PRINTER_PROBE_LOCAL_CREDENTIALS_H_

#include <string>
#include <vector>

// The schemes a WWW-Authenticate value offers, in its order.
std::vector<std::string> OfferedSchemes(const std::string& challenge);

// The Authorization value to send the service libcups names once more,
// after it answered 401 with challenge, or "" when nothing can be sent
// without a password; *tried names the scheme chosen.
std::string LocalCredentials(const std::string& challenge, std::string* tried);

#endif  // PRINTER_PROBE_LOCAL_CREDENTIALS_H_
