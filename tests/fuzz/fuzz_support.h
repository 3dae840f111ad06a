// What the fuzz targets share: a scratch folder that lives for the whole run (in memory where
// the machine has /dev/shm, so that the syncs of saved files cost little), and a check that
// ends the run with a message when an invariant does not hold.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tarnvell::fuzzing {

// A folder of this process, created at the first call and removed when the process exits.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "tarnvell-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline const std::string& scratch() {
  static const ScratchFolder folder;
  return folder.path;
}

// Removes everything in the scratch folder.
inline void clear() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

// Ends the run as a crash, so that libFuzzer keeps the input, when the condition fails.
#define FUZZ_CHECK(cond, ...)                             \
  do {                                                    \
    if (!(cond)) {                                        \
      fprintf(stderr, "invariant broken: %s\n  ", #cond); \
      fprintf(stderr, __VA_ARGS__);                       \
      fprintf(stderr, "\n");                              \
      abort();                                            \
    }                                                     \
  } while (0)

}  // namespace tarnvell::fuzzing
