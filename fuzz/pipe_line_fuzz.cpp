// The pipe server's line handler: any line a process of the user writes to the hook socket, read
// as the server reads it and handled with the session hosts, the recap tally, the log and the
// island emitter attached (the emitter writes the payload out as the shell's does).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/agents/pending.h"
#include "app/agents/pipe_server.h"
#include "app/agents/recap_store.h"
#include "app/agents/recap_tally.h"
#include "app/foundation/events.h"

namespace {

class WritingEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view, std::string_view, const Json& payload) override { write(payload); }
  void emit_all(std::string_view, const Json& payload) override { write(payload); }

 private:
  static void write(const Json& payload) {
    const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.empty()) __builtin_trap();
  }
};

void set_up_once() {
  static const bool done = [] {
    const std::string root = (std::filesystem::temp_directory_path() / ("nubix-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(root);
    ::setenv("LOCALAPPDATA", (root + "/local").c_str(), 1);
    ::setenv("APPDATA", (root + "/roaming").c_str(), 1);
    set_event_emitter(std::make_shared<WritingEmitter>());
    recap::Store store;
    store.path = std::filesystem::path(root) / "recap.json";
    manage_recap_store(std::move(store));
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The server's line: the bytes before the first newline.
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  HookLine read = read_hook_line(line);
  if (!read.event) return 0;
  if (!read.event->is_object()) __builtin_trap();
  handle_hook_event(0, *read.event, read.name);
  if (read.name == "PermissionRequest") {
    // What the permission wait adds before it tells the island.
    Json event = *read.event;
    (void)agent_id_of_event(event);
    (void)permission_wait_seconds(event);
    event.erase("request_id");
    event["request_id"] = "1";
    (void)event.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return 0;
}
