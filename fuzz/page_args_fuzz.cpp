// A page command's arguments as the shell receives them: any text, read as the shell reads it
// (not JSON -> null), then every argument of one command read against its declared type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/command_args.h"
#include "app/shell/command_table.h"
#include "app/foundation/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto commands = command_specs();
  // The first two bytes pick the command, so every one of them is reached.
  const CommandSpec& spec = commands[(size_t{data[0]} << 8 | data[1]) % commands.size()];
  Json args = read_json_or_discarded(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  if (args.is_discarded()) args = nullptr;
  const CommandPayload payload = std::move(args);
  CommandArgs read;
  for (const ParamSpec& param : spec.params) {
    if (param.is_state) continue;
    auto value = read_arg(spec.name, param, payload);
    if (!value) continue;
    (void)value->dump(-1, ' ', false, Json::error_handler_t::replace);
    read.set(param.name, std::move(*value));
  }
  return 0;
}
