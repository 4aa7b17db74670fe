// What the process does first to keep its secrets (the identity and request
// keys, the connect token, a session's TURN and ICE credentials, the saved
// password) to itself: it makes itself non-dumpable, so that no core image of
// it is written and other processes of the user cannot read its memory through
// ptrace or /proc/<pid>/mem, and gives OpenSSL a secure heap, so that the
// private keys OpenSSL holds (the mutual-TLS key for the whole run, the TLS
// key exchanges) lie on locked pages that core images leave out. Linux.
#pragma once

#include <string>
#include <vector>

namespace quorin::app {

// What could not be set up, each as a sentence (empty when all was).
std::vector<std::string> protect_process_secrets();

}  // namespace quorin::app
