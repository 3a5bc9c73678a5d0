// What the gateway installer costs once the archive is in memory: the SHA-256 check of a 50 MB
// release archive, then taking the program out of it (central directory, raw DEFLATE through zlib),
// in MB of archive per second. The archive is written by Python's zipfile from a program-like body
// (bytes of a 16-value alphabet, so deflate halves it, as it roughly does a Go binary).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/foundation/sha256.h"
#include "app/whatsapp/installer.h"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The archive, made once: about 50 MB holding one "linux-amd64" entry of about 92 MB.
const std::string& archive() {
  static const std::string bytes = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("nubix-installer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string program(92'000'000, '\0');
    std::mt19937_64 random(58);
    for (char& c : program) c = static_cast<char>(random() & 15);
    std::ofstream(dir / "program", std::ios::binary).write(program.data(), static_cast<std::streamsize>(program.size()));
    const std::string command = "cd '" + dir.string() +
                                "' && /usr/bin/python3 -c 'import zipfile; z = zipfile.ZipFile(\"a.zip\", \"w\", "
                                "zipfile.ZIP_DEFLATED); z.write(\"program\", \"linux-amd64\"); z.close()'";
    std::string zip;
    if (std::system(command.c_str()) == 0) zip = read_all(dir / "a.zip");
    std::filesystem::remove_all(dir);
    return zip;
  }();
  return bytes;
}

void BM_VerifyAndUnzip(benchmark::State& state) {
  const std::string& zip = archive();
  if (zip.empty()) return state.SkipWithError("the archive could not be made");
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256_hex(zip));
    auto program = read_zip(zip, "linux", "amd64");
    if (!program) return state.SkipWithError(program.error().c_str());
    benchmark::DoNotOptimize(program->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zip.size()));
  state.counters["archive_MB"] = static_cast<double>(zip.size()) / 1e6;
}
BENCHMARK(BM_VerifyAndUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256(benchmark::State& state) {
  const std::string& zip = archive();
  if (zip.empty()) return state.SkipWithError("the archive could not be made");
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(zip));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zip.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
