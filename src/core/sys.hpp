#pragma once
// The system calls whose form differs between Linux and macOS, each behind one helper so that
// callers read the same on both and the differences stay in sys.cpp.
#include <sys/stat.h>

#include <chrono>

#include "core/error.hpp"

namespace core {

// Marks a descriptor close-on-exec.
Error SetCloseOnExec(int fd);

// A pipe with both ends close-on-exec, so a child started by another thread never inherits it.
// fds[0] reads, fds[1] writes; on failure nothing stays open.
Error OpenPipe(int fds[2]);

// A close-on-exec socket. Writing to it after the peer has gone fails with EPIPE instead of
// raising SIGPIPE where the system offers that per socket; elsewhere send with MSG_NOSIGNAL.
Result<int> OpenSocket(int domain, int type, int protocol = 0);

// The modification time of a file as a stat call returned it, to the nanosecond.
std::chrono::system_clock::time_point ModTime(const struct stat& st);

// The random source behind RandomBytes (strings.hpp) is here too, in sys.cpp.

}  // namespace core
