// What a settings change and a translated text cost: the broadcast payload, the synced save of
// settings.json, the first use of a language, and one translation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/foundation/catalogues.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/translate.h"

namespace {

Settings busy_record() {
  Settings s;
  for (int i = 0; i < 12; ++i) s.shortcuts["action" + std::to_string(i)] = Binding{"Ctrl+Alt+" + std::to_string(i), true};
  for (int i = 0; i < 8; ++i) s.pillColors["integration_" + std::to_string(i)] = "#3B9EFF";
  s.desktopMochi = {true, DesktopSpot{812.5, 430, "screen"}};
  return s;
}

void BM_SerializeSettings(benchmark::State& state) {
  const Settings s = busy_record();
  for (auto _ : state) {
    std::string out;
    serialize_settings(s, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SerializeSettings);

// Includes the flush to the disk, which dominates.
void BM_SaveSettingsFile(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "nubix-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("APPDATA", dir.c_str(), 1);
  const Settings s = busy_record();
  for (auto _ : state)
    if (!save_settings_file(s)) state.SkipWithError("save failed");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSettingsFile)->Unit(benchmark::kMicrosecond);

void BM_BuildLanguageTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_catalogues("de"));
}
BENCHMARK(BM_BuildLanguageTable)->Unit(benchmark::kMicrosecond);

void BM_TranslateWithPlaceholder(benchmark::State& state) {
  set_ui_language(state.range(0) ? "de" : "en");
  translate("No change.");  // builds the table outside the loop
  for (auto _ : state) benchmark::DoNotOptimize(translate("Network error: {error}", {{"error", "timed out"}}));
  set_ui_language("en");
}
BENCHMARK(BM_TranslateWithPlaceholder)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
