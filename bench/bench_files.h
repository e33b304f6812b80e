// A temporary folder for a benchmark's generated input files, removed with
// everything in it when the object goes (at process exit for a static one).
#ifndef KX_BENCH_BENCH_FILES_H_
#define KX_BENCH_BENCH_FILES_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace kx::bench {

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kxbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `size` pseudo-random bytes (fixed seed) to `path`.
inline void WriteRandomFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(20240601);
  std::string chunk(1 << 20, '\0');
  for (uint64_t done = 0; done < size;) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t word = random();
      for (size_t b = 0; b < 8; ++b) chunk[i + b] = static_cast<char>(word >> (8 * b));
    }
    const uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace kx::bench

#endif  // KX_BENCH_BENCH_FILES_H_
