#pragma once
// The application's one file logger: JSON lines into a size-rotated file, optionally also to
// the process's original standard error, with the process's own stdout and stderr captured
// into records of the loggers "stdout" and "stderr".
#include <string>

#include "core/error.hpp"
#include "log/encoder.hpp"
#include "log/logger.hpp"
#include "log/rotating_file.hpp"

namespace logging {

struct FileLogOptions {
  std::string path;
  bool verbose = false;      // verbosity 1 records are written
  bool development = false;  // a malformed key/value list aborts the process
  int stderrFd = -1;         // when >= 0, a copy of it also receives every record
  RotationOptions rotation;  // its clock defaults to `clock`
  Clock clock;               // record times; empty: the system clock
};

// A file logger over opts.path, rotated once at once so each start begins a new file. It does
// not touch the process's standard streams and may be made any number of times; closing it
// syncs the file. Failure: "new file log: %w".
core::Result<Logger> NewFileLogger(FileLogOptions opts);

// The application's file logger. May be called once per process: a second call aborts with
// "too many calls to NewFileLog". With writeStdErr, records also go to the standard error the
// process has now. Afterwards the process's stdout and stderr (fds 1 and 2) feed the log until
// the returned logger is closed, which gives them back their original targets.
core::Result<Logger> NewFileLog(const std::string& path, bool writeStdErr, bool verbose,
                                bool development);

}  // namespace logging
