#pragma once
// The page command table: the 175 command names the pages may call, each with the arguments it
// reads (in reading order), the managed state it needs, the window it accepts calls from and the
// thread its work runs on. The dispatcher decodes and guards every call from this table, so a
// feature's body only ever sees arguments of the declared types.
#include <span>
#include <string_view>
#include <vector>

enum class ThreadMode {
  main,             // on the main thread, answered before the dispatcher returns
  main_starts_task, // as main; the body starts a task on the asynchronous runtime and answers at once
  async,            // a task on the asynchronous runtime reads the arguments, works and answers
  async_blocking,   // as async, with the body on the runtime's blocking-task pool
};

enum class ArgType {
  text,              // a JSON string
  optional_text,     // a JSON string; missing or null is absent
  boolean,           // true or false
  optional_boolean,  // true or false; missing or null is absent
  number,            // any JSON number, read as a double
  u16,               // a non-negative integer up to 65535
  u64,               // a non-negative integer up to 2^64-1
  i64,               // an integer within the signed 64-bit range
  texts,             // an array of strings
  json,              // any JSON value, required
  optional_json,     // any JSON value; missing reads as null
  record,            // a record read by its owner's reader (present, any JSON value)
  optional_record,   // a record or null; missing reads as null
  record_list,       // an array of records
};

enum class WindowGuard {
  none,
  island,                // only_window "island": "not from this window"
  settings,              // only_window "settings": "not from this window"
  only_settings_window,  // "only the settings window may change what the phone can use"
  only_island_window,    // "only the island may publish to the phone"
  island_or_settings,    // "island" or "settings": "not from this window"
};

// One parameter of a handler, in reading order: a managed state (by its parameter name) or a page
// argument (by its camelCase key).
struct ParamSpec {
  std::string_view name;
  bool is_state = false;
  ArgType type = ArgType::json;
};

struct CommandSpec {
  std::string_view name;
  ThreadMode mode;
  WindowGuard guard;
  std::vector<ParamSpec> params;
};

// All 175 commands, grouped as the owning features group them.
std::span<const CommandSpec> command_specs();

// Exact, case-sensitive match; nullptr for any other name. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

// Index of a command in command_specs(), for tables kept beside it.
size_t command_index(const CommandSpec& spec);

// The refusal text of a guard ("" for none).
std::string_view guard_refusal(WindowGuard guard);
// Whether a window label passes a guard.
bool guard_passes(WindowGuard guard, std::string_view label);
