#pragma once
// The command dispatcher: every page command goes through dispatch_command. It matches the name
// against the command table, reads the declared managed states and arguments (the first failure is
// the answer), runs the window guard, and runs the command's body on the thread the table gives.
// Every call gets exactly one answer through its reply callback, always on the main thread.
//
// Features replace the "{command} is not available yet" body of their commands with
// Dispatcher::register_command from a registration function of their own (see app/commands/commands.h).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/command_args.h"
#include "app/shell/command_table.h"
#include "app/foundation/json.h"
#include "app/foundation/managed_states.h"

class AsyncRuntime;

// One page command as the window shell delivers it.
struct CommandCall {
  std::string window;  // the calling window's label, bound by the shell
  std::string name;
  CommandPayload args = Json::object();
};

// One answer: a JSON value (as its compact text), an error text, or raw bytes.
struct CommandReply {
  enum class Kind { value, error, bytes };
  Kind kind = Kind::value;
  std::string json;                 // value: compact JSON text
  std::string error;                // error: the text the page receives
  std::vector<std::uint8_t> bytes;  // bytes

  static CommandReply value_of(const Json& value);  // an unwritable value becomes the writer's error
  static CommandReply error_of(std::string text);
  static CommandReply bytes_of(std::vector<std::uint8_t> data);
  bool ok() const { return kind != Kind::error; }
  Json parsed() const { return kind == Kind::value ? Json::parse(json) : Json(); }
};

using ReplyCallback = std::function<void(CommandReply)>;
using PostToMain = std::function<void(std::function<void()>)>;

// The one-answer handle of a call. Copies share it: the first answer counts, later ones are
// ignored. An answer given away from the main thread is posted to it. When the last copy goes
// away unanswered, the page gets "command {} ended without an answer".
class Reply {
 public:
  Reply() = default;
  Reply(std::string_view command, ReplyCallback sink, PostToMain post_to_main, std::thread::id main_thread);

  void ok(const Json& value = nullptr) const { send(CommandReply::value_of(value)); }
  void fail(std::string text) const { send(CommandReply::error_of(std::move(text))); }
  void bytes(std::vector<std::uint8_t> data) const { send(CommandReply::bytes_of(std::move(data))); }
  void send(CommandReply reply) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Dispatcher;

// What a body receives: the call, its decoded arguments, its managed states and its reply.
struct Command {
  std::string window;
  std::string_view name;
  CommandArgs args;
  Reply reply;
  Dispatcher* dispatcher = nullptr;

  // A managed state the table declares for this command (looked up already, never null then).
  template <class T>
  std::shared_ptr<T> state(std::string_view field) const;
};

// Answers with the body's value, or fails with its error text.
void answer(Command& c, const std::expected<Json, std::string>& result);

using CommandBody = std::function<void(Command&)>;
// Reads a command's records past the table's types (their fields), after the arguments and before
// the window guard: the error text the page receives, or nothing when they read.
using RecordReader = std::function<std::optional<std::string>(std::string_view command, const CommandArgs& args)>;

struct DispatcherEnv {
  PostToMain post_to_main;                  // runs a function on the main loop
  AsyncRuntime* runtime = nullptr;          // null: the process-wide runtime
  std::shared_ptr<ManagedStates> states;    // null: an empty set
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherEnv env);

  // Replaces a command's body (and its record reader). Throws std::invalid_argument for a name
  // outside the table.
  void register_command(std::string_view name, CommandBody body, RecordReader reader = {});

  // Handles one call on the calling (main) thread: false for a name outside the table (nothing is
  // answered then: the shell answers "Command {} not found"); true otherwise.
  bool dispatch(CommandCall call, ReplyCallback reply);
  // The same with the arguments as the page's JSON text: a key given twice refuses the call.
  bool dispatch_text(std::string window, std::string name, std::string_view args_json, ReplyCallback reply);

  const std::shared_ptr<ManagedStates>& states() const { return states_; }
  AsyncRuntime& runtime() const { return *runtime_; }
  void post_to_main(std::function<void()> fn) const { post_to_main_(std::move(fn)); }

 private:
  void run(const CommandSpec& spec, std::string window, const CommandPayload& payload, Reply reply,
           bool blocking_body);

  PostToMain post_to_main_;
  AsyncRuntime* runtime_;
  std::shared_ptr<ManagedStates> states_;
  std::vector<CommandBody> bodies_;     // by command_index
  std::vector<RecordReader> readers_;  // by command_index; empty: nothing past the table's types
};

template <class T>
std::shared_ptr<T> Command::state(std::string_view field) const {
  return dispatcher->states()->get<T>(field);
}

// "{command} is not available yet": the answer of a command whose feature has not registered its body.
std::string not_available_text(std::string_view command);

// The process-wide dispatcher: installed once by the start-up sequence (which also registers every
// feature's bodies), then used by the window shell for every page command.
void install_dispatcher(DispatcherEnv env);
Dispatcher& dispatcher();
// The window shell's entry: answers "Command {} not found" itself for an unknown name.
void dispatch_command(CommandCall call, ReplyCallback reply);
// The same for a call whose arguments are the JSON text the page sent (see read_page_args).
void dispatch_page_command(std::string window, std::string name, std::string_view args_json, ReplyCallback reply);
