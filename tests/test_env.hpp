#pragma once
// Paths a test or benchmark needs (programs of the build, files of the tree), read at run time
// instead of compiled in: an object that holds no path of the build folder or the clone is the
// same in every clone, so the compiler cache shares it.
//
// CTest sets them for each test (vexa_test_environment in cmake/vexa.cmake); `ctest --test-dir
// <build> -R <test> --show-only=json-v1` shows the values. Benchmarks and other programs run by
// hand also read `<program>.paths` beside their own executable (vexa_program_paths), so they run
// with nothing set. Without either, the program stops at once, naming the variable.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vexa::test {

inline std::string Path(const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::ifstream in(self.string() + ".paths");
    const std::string key = std::string(name) + "=";
    for (std::string line; std::getline(in, line);) {
      if (line.size() > key.size() && line.starts_with(key)) return line.substr(key.size());
    }
  }
  std::fprintf(stderr,
               "%s is not set: ctest sets it for this test (ctest --show-only=json-v1 shows the "
               "value); give it in the environment to run the program by hand\n",
               name);
  std::fflush(stderr);
  std::exit(2);
}

// The world folder to fall back on when neither VEXA_WORLD_ENV nor VEXA_WORLD_DIR names one
// (world::LoadWorldEnv reads those first, so then no default is needed).
inline std::string WorldDefaultDir() {
  for (const char* n : {"VEXA_WORLD_ENV", "VEXA_WORLD_DIR"}) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return {};
  }
  return Path("VEXA_WORLD_DEFAULT_DIR");
}

}  // namespace vexa::test
