// open_app's lookup over 2,000 desktop entries in private XDG folders: the walk, each entry read
// and the grading (nothing is started). The folders are walked again on every call, as open_app does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/voice/tools.h"

namespace fs = std::filesystem;

namespace {

struct Entries {
  fs::path root;
  Entries() {
    root = fs::temp_directory_path() / ("nubix-open-app-bench-" + std::to_string(::getpid()));
    const char* words[] = {"Editor", "Viewer", "Player", "Manager", "Studio", "Browser", "Terminal", "Monitor"};
    for (int i = 0; i < 2000; ++i) {
      const fs::path folder = root / (i % 2 ? "sys" : "home") / "applications" / (i % 10 == 0 ? "sub" : "");
      fs::create_directories(folder);
      std::ofstream(folder / ("org.example.app" + std::to_string(i) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Sample " << words[i % 8] << ' ' << i
          << "\nName[de]=Beispiel " << i << "\nComment=An application of the benchmark\nExec=/bin/true %U\n"
          << "Icon=app" << i << "\nCategories=Utility;\n" << (i % 50 == 0 ? "NoDisplay=true\n" : "");
    }
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "sys").c_str(), 1);
  }
  ~Entries() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void OpenAppLookup(benchmark::State& state) {
  static Entries entries;
  for (auto _ : state) benchmark::DoNotOptimize(find_app(state.range(0) ? "sample monitor 1999" : "no such app"));
  state.SetLabel(state.range(0) ? "2,000 entries, a name that is there" : "2,000 entries, no match");
}
BENCHMARK(OpenAppLookup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
