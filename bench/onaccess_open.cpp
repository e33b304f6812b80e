// Times open(2) of every regular file below a folder, pass after pass: the
// latency an on-access watch adds to an open shows as the difference to a
// pass over the same files with nothing watching (bench/onaccess.sh).
//
//   onaccess_open FOLDER [PASSES]
//
// Prints, per pass, the files opened, the median, the 99th percentile and
// the longest open in microseconds, and the files that failed to open.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 1;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  for (int pass = 1; pass <= passes; ++pass) {
    std::vector<double> us;
    us.reserve(files.size());
    int failed = 0;
    for (const std::string& file : files) {
      const auto start = std::chrono::steady_clock::now();
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const auto end = std::chrono::steady_clock::now();
      if (fd < 0) {
        ++failed;
        continue;
      }
      ::close(fd);
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    const auto at = [&](double fraction) {
      return us.empty() ? 0.0
                        : us[std::min(us.size() - 1, static_cast<size_t>(fraction * us.size()))];
    };
    std::printf("pass %d: %zu files, median %.1f us, p99 %.1f us, longest %.1f us, %d failed\n",
                pass, us.size(), at(0.5), at(0.99), us.empty() ? 0.0 : us.back(), failed);
  }
  return 0;
}
