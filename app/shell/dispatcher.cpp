/*
 * Turns a page's call into a run of the body registered for it and carries the answer back. A call
 * is looked up in the command table, given a Reply, and handed to run either directly or through
 * the runtime's io context, as the spec's thread mode says. run fills a Command from the payload,
 * and the body answers through the state that all copies of the Reply share. Bodies and readers
 * are two vectors indexed by command_index and written without a lock, so registration must be
 * finished before calls are dispatched; install_dispatcher registers everything before it
 * publishes the object.
 */
#include "app/shell/dispatcher.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "app/commands/commands.h"
#include "app/foundation/runtime.h"

CommandReply CommandReply::value_of(const Json& value) {
  CommandReply r;
  try {
    r.json = value.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 has no JSON form: the writer's complaint is the answer.
    return error_of(e.what());
  }
  return r;
}

CommandReply CommandReply::error_of(std::string text) {
  CommandReply r;
  r.kind = Kind::error;
  r.error = std::move(text);
  return r;
}

CommandReply CommandReply::bytes_of(std::vector<std::uint8_t> data) {
  CommandReply r;
  r.kind = Kind::bytes;
  r.bytes = std::move(data);
  return r;
}

struct Reply::State {
  std::string command;
  ReplyCallback sink;
  PostToMain post_to_main;
  std::thread::id main_thread;
  std::atomic<bool> answered{false};

  // exchange both tests and sets the flag in one step, so of two threads answering together one
  // delivers and the other returns. An empty post_to_main makes the sink run on the answering
  // thread.
  void deliver(CommandReply reply) {
    if (answered.exchange(true)) return;
    if (std::this_thread::get_id() == main_thread || !post_to_main) {
      sink(std::move(reply));
      return;
    }
    // The callback captures copies of what it needs and not this, because the State may be
    // destroyed before the main loop gets to it.
    post_to_main([sink = sink, reply = std::move(reply)]() mutable { sink(std::move(reply)); });
  }

  // Runs when the last Reply copy is gone, which is how a body that returns or drops its work
  // without answering still produces an answer.
  ~State() {
    if (!answered.load()) deliver(CommandReply::error_of("command " + command + " ended without an answer"));
  }
};

Reply::Reply(std::string_view command, ReplyCallback sink, PostToMain post_to_main, std::thread::id main_thread)
    : state_(std::make_shared<State>()) {
  state_->command = std::string(command);
  state_->sink = std::move(sink);
  state_->post_to_main = std::move(post_to_main);
  state_->main_thread = main_thread;
}

void Reply::send(CommandReply reply) const {
  if (state_) state_->deliver(std::move(reply));
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

void answer(Command& c, const std::expected<Json, std::string>& result) {
  if (result) return c.reply.ok(*result);
  c.reply.fail(result.error());
}

std::string not_available_text(std::string_view command) { return std::string(command) + " is not available yet"; }

Dispatcher::Dispatcher(DispatcherEnv env)
    : post_to_main_(std::move(env.post_to_main)),
      runtime_(env.runtime ? env.runtime : &async_runtime()),
      states_(env.states ? std::move(env.states) : std::make_shared<ManagedStates>()) {
  // Without a poster, functions run at once on the calling thread, so post_to_main_ is never empty
  // after this line.
  if (!post_to_main_) post_to_main_ = [](std::function<void()> fn) { fn(); };
  // One slot for each command in the table, so an index from command_index always finds a callable
  // body, registered or not.
  bodies_.assign(command_specs().size(), [](Command& c) { c.reply.fail(not_available_text(c.name)); });
  readers_.resize(command_specs().size());
}

void Dispatcher::register_command(std::string_view name, CommandBody body, RecordReader reader) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) throw std::invalid_argument("no page command named " + std::string(name));
  bodies_[command_index(*spec)] = std::move(body);
  readers_[command_index(*spec)] = std::move(reader);
}

bool Dispatcher::dispatch(CommandCall call, ReplyCallback reply) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  // Takes this thread as the main thread for the answer, so dispatch has to be called there.
  Reply r(spec->name, std::move(reply), post_to_main_, std::this_thread::get_id());
  switch (spec->mode) {
    case ThreadMode::main:
    case ThreadMode::main_starts_task:
      run(*spec, std::move(call.window), call.args, std::move(r), false);
      break;
    case ThreadMode::async:
    case ThreadMode::async_blocking:
      // For both async modes the arguments are read on an io thread; async_blocking then moves
      // only the body to the blocking pool. The name is taken from the spec, as the call's own
      // strings do not outlive dispatch.
      boost::asio::post(runtime_->io(), [this, spec, window = std::move(call.window),
                                         payload = std::move(call.args), r = std::move(r)]() mutable {
        run(*spec, std::move(window), payload, std::move(r), spec->mode == ThreadMode::async_blocking);
      });
      break;
  }
  return true;
}

bool Dispatcher::dispatch_text(std::string window, std::string name, std::string_view args_json, ReplyCallback reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  auto args = read_page_args(spec->name, args_json);
  if (!args) {
    // The command exists, so unreadable arguments are answered here and true is returned; false
    // would make the caller answer "not found" as well.
    Reply(spec->name, std::move(reply), post_to_main_, std::this_thread::get_id()).fail(std::move(args.error()));
    return true;
  }
  return dispatch({std::move(window), std::move(name), std::move(*args)}, std::move(reply));
}

void Dispatcher::run(const CommandSpec& spec, std::string window, const CommandPayload& payload, Reply reply,
                     bool blocking_body) {
  auto cmd = std::make_shared<Command>();
  cmd->window = std::move(window);
  cmd->name = spec.name;
  // A copy sharing one state with the local reply, so failures below and the body's answer count
  // as the same single answer.
  cmd->reply = reply;
  cmd->dispatcher = this;
  for (const ParamSpec& param : spec.params) {
    if (param.is_state) {
      if (!states_->has(param.name)) return reply.fail(state_not_managed(param.name, spec.name));
      continue;
    }
    auto value = read_arg(spec.name, param, payload);
    if (!value) return reply.fail(std::move(value.error()));
    cmd->args.set(param.name, std::move(*value));
  }
  if (const RecordReader& reader = readers_[command_index(spec)])
    if (auto problem = reader(spec.name, cmd->args)) return reply.fail(std::move(*problem));
  if (!guard_passes(spec.guard, cmd->window)) return reply.fail(std::string(guard_refusal(spec.guard)));

  // The lambda owns the Command, which dies with it. A body that answers later must keep its own
  // copy of the reply, not the reference it was given.
  auto work = [body = bodies_[command_index(spec)], cmd]() {
    try {
      body(*cmd);
    } catch (const std::exception& e) {
      // If the body had already answered before it threw, this error is ignored.
      cmd->reply.fail(e.what());
    }
  };
  if (blocking_body) {
    boost::asio::post(runtime_->blocking(), std::move(work));
    return;
  }
  work();
}

namespace {
std::mutex g_dispatcher_mutex;
std::unique_ptr<Dispatcher> g_dispatcher;
}  // namespace

void install_dispatcher(DispatcherEnv env) {
  auto d = std::make_unique<Dispatcher>(std::move(env));
  register_all_commands(*d);
  std::lock_guard lock(g_dispatcher_mutex);
  g_dispatcher = std::move(d);
}

Dispatcher& dispatcher() {
  {
    std::lock_guard lock(g_dispatcher_mutex);
    if (g_dispatcher) return *g_dispatcher;
  }
  // Called with the mutex released, since install_dispatcher locks the same non-recursive mutex.
  install_dispatcher({});
  std::lock_guard lock(g_dispatcher_mutex);
  return *g_dispatcher;
}

void dispatch_page_command(std::string window, std::string name, std::string_view args_json, ReplyCallback reply) {
  const std::string shown = name;
  // reply is passed as a copy, so it is still usable for the "not found" answer when nothing was
  // dispatched.
  if (!dispatcher().dispatch_text(std::move(window), std::move(name), args_json, reply))
    reply(CommandReply::error_of("Command " + shown + " not found"));
}

void dispatch_command(CommandCall call, ReplyCallback reply) {
  const std::string name = call.name;
  if (!dispatcher().dispatch(std::move(call), reply)) reply(CommandReply::error_of("Command " + name + " not found"));
}
