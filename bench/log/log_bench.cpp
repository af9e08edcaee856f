// Records per second of the file logger: file only, and file plus a standard error stream
// (pointed at /dev/null). Usage: log_bench [records per case] [threads]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/file_log.hpp"

namespace {

namespace fs = std::filesystem;

// Returns records per second of wall time. The clock covers starting the threads, logging and
// joining them, but neither opening the logger nor Close, so work left to Close is not in the
// figure.
double run(const std::string& path, int stderrFd, long records, int threads) {
  logging::FileLogOptions o;
  o.path = path;
  o.stderrFd = stderrFd;
  auto log = logging::NewFileLogger(o);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().message().c_str());
    std::exit(1);
  }
  // All workers share this one logger, so with several threads the figure includes their
  // contention for it.
  auto named = log->WithName("bench").WithValues("nodeId", "3f2a9c1e");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread takes every threads-th index, so the shares add up to exactly `records`
      // without a shared counter. With 10 records and 4 threads, thread 0 logs 0, 4 and 8, and
      // thread 3 logs 3 and 7.
      for (long i = t; i < records; i += threads) {
        named.Info("reconcile step done", "step", i, "desiredState", "RUN", "took",
                   std::chrono::microseconds(1250), "ok", true);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log->Close();
  return static_cast<double>(records) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::max(1L, std::min(std::atol(argv[1]), 10'000'000L)) : 200'000;
  const int threads = argc > 2 ? std::max(1, std::min(std::atoi(argv[2]), 16)) : 1;
  std::string tmpl = (fs::temp_directory_path() / "vexa-log-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so `dir` may be built from
  // `tmpl` only after this call.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  std::printf("records per case: %ld, threads: %d\n", records, threads);
  // With -1 there is no second stream. Each case has its own file, so the second doesn't start on
  // the first one's output.
  const double fileOnly = run((dir / "file-only.log").string(), -1, records, threads);
  std::printf("file only:           %12.0f records/s\n", fileOnly);
  const double withStderr = run((dir / "file-stderr.log").string(), devNull, records, threads);
  std::printf("file + stderr:       %12.0f records/s\n", withStderr);

  ::close(devNull);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
