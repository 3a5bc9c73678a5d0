// The dictation files as the start-up reads take them: any bytes as prefs.json, words.json,
// snippets.json, styles.json, history.json or stats.json (the first byte picks), and what was read
// written back as the saves write it, which must read back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/flow/files.h"
#include "app/flow/history.h"
#include "app/flow/lists.h"
#include "app/flow/prefs.h"
#include "app/foundation/json_read.h"

namespace {

// The lists' files: exactly one JSON value, no member twice, then the record's reader.
template <typename T>
std::expected<T, std::string> read_list(std::string_view text, std::expected<T, std::string> (*read)(const Json&)) {
  auto doc = read_json(text, {.refuse_duplicates = true});
  if (!doc) return std::unexpected(doc.error());
  return read(*doc);
}

template <typename T, typename Parse, typename Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  const std::expected<T, std::string> read = parse(text);
  if (!read) return;
  const std::expected<T, std::string> again = parse(flow_file_text(write(*read)));
  if (!again || !(*again == *read)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)read_flow_prefs(text);
      round_trip<FlowPrefs>(text, parse_flow_prefs, flow_prefs_json);
      break;
    case 1:
      round_trip<Words>(text, [](std::string_view t) { return read_list(t, words_from_json); }, words_json);
      break;
    case 2:
      round_trip<std::vector<Snippet>>(text, [](std::string_view t) { return read_list(t, snippets_from_json); },
                                       snippets_json);
      break;
    case 3:
      round_trip<std::vector<AppStyle>>(text, [](std::string_view t) { return read_list(t, styles_from_json); },
                                        styles_json);
      break;
    case 4:
      round_trip<std::vector<Entry>>(text, parse_history, history_json);
      break;
    default:
      round_trip<Stats>(text, parse_stats, stats_json);
      break;
  }
  return 0;
}
