// nubix: the main program.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/agents/recap_store.h"
#include "app/agents/uninstall.h"
#include "app/shell/app_handle.h"
#include "app/shell/dispatcher.h"
#include "app/shell/entry.h"
#include "app/foundation/json_read.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/shell/shared_state.h"
#include "platform/web_acceleration.h"
#include "platform/web_helpers.h"

namespace {

platform::CommandReply to_shell_reply(const CommandReply& r) {
  switch (r.kind) {
    case CommandReply::Kind::error:
      return platform::CommandReply::error(r.error);
    case CommandReply::Kind::bytes:
      return platform::CommandReply::binary(std::string(r.bytes.begin(), r.bytes.end()));
    case CommandReply::Kind::value:
    default:
      return platform::CommandReply::value(r.json);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Before anything else: this run only removes the hooks, it serves no pipe and loads no state.
  if (has_uninstall_switch(args)) return uninstall_hooks_exit_code();
  // Before this program starts threads or child processes: whether it loads a GL driver at all,
  // and how WebKit's helper processes load their libraries.
  platform::prepare_web_gl(local_data_dir() / "webkit" / "gl-renderer");
  platform::prepare_web_helpers();
  auto states = std::make_shared<ManagedStates>();
  states->manage("shared", std::make_shared<Shared>());
  manage_recap_store(load_recap(unix_now_secs()));
  install_dispatcher({[](std::function<void()> fn) {
                        if (auto* shell = app_shell()) shell->post(std::move(fn));
                      },
                      &async_runtime(), states});

  auto on_command = [](platform::CommandCall call, platform::ReplyFn reply) {
    dispatch_page_command(call.label, call.command, call.args_json,
                          [reply = std::move(reply)](CommandReply r) { reply(to_shell_reply(r)); });
  };
  const int code = nubix_main(args, on_command);
  // A blocking task outlived the shutdown's wait: its thread must not meet destroyed statics.
  if (!async_runtime().finished()) std::_Exit(code);
  return code;
}
