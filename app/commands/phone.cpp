// The phone link's page commands (bodies in app/phone_link/). The guards, the argument reading and
// the thread are the dispatcher's (the ones that ask the credential store run on the blocking-task
// pool); each body finds the managed "link" (registered by the setup step) and answers the
// missing-state error without it.
#include <mutex>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/util.h"
#include "app/commands/phone_chat_backend.h"
#include "app/phone_link/phone_link.h"
#include "app/phone_link/relay_settings.h"
#include "app/phone_link/switches.h"
#include "app/commands/island_mirror_args.h"
#include "app/commands/phone_publish_args.h"

namespace {

std::shared_ptr<PhoneLink> phone_link_state(Command& c) {
  auto link = c.dispatcher->states()->get<PhoneLink>("link");
  if (!link) c.reply.fail(state_not_managed("link", c.name));
  return link;
}

std::expected<Json, std::string> pairing_reply(const std::expected<PairingInfo, std::string>& info) {
  if (!info) return std::unexpected(info.error());
  return pairing_info_json(*info);
}

// One of the phone's switches: the field it is kept in, the message the phones are closed with
// when it changes, and the log line ("{}" becomes on or off).
struct PhoneToggle {
  const char* status;
  const char* set;
  bool Settings::* field;
  const char* disconnect;
  const char* log;
};

constexpr PhoneToggle kPhoneToggles[] = {
    {"phone_details_status", "phone_details_set_enabled", &Settings::phoneDetails, "details setting changed",
     "phone link: details {}"},
    {"phone_answers_status", "phone_answers_set_enabled", &Settings::phoneAnswers, "answers setting changed",
     "phone link: answering questions {}"},
    {"phone_diffs_status", "phone_diffs_set_enabled", &Settings::phoneDiffs, "diffs setting changed",
     "phone link: file changes on the phone {}"},
    {"phone_usage_status", "phone_usage_set_enabled", &Settings::phoneUsage, "usage setting changed",
     "phone link: plan usage on the phone {}"},
    {"phone_recap_status", "phone_recap_set_enabled", &Settings::phoneRecap, "recap setting changed",
     "phone link: weekly recap on the phone {}"},
};

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// A switch was set: the record is saved and announced (change_own_settings), every phone is closed
// so that it says hello again under the new value, and the line is logged. A failed save is logged
// and answered as the error; the new value stays in force in memory.
void apply_phone_switch(Command& c, PhoneLink& link, const std::function<void(Settings&)>& change,
                        const char* disconnect, const std::string& log_line, Json reply) {
  auto saved = change_own_settings(change);
  if (!saved) app_log("could not save settings: " + saved.error());
  link.hub->disconnect_all_phones("closed", disconnect);
  app_log(log_line);
  if (!saved) return c.reply.fail(saved.error());
  c.reply.ok(std::move(reply));
}

Json toggle_reply(bool enabled) {
  Json reply = Json::object();
  reply["enabled"] = enabled;
  return reply;
}

Json services_reply(const std::vector<std::string>& services) {
  Json reply = Json::object();
  reply["services"] = services;
  return reply;
}

void register_phone_switch_commands(Dispatcher& d) {
  for (const PhoneToggle& toggle : kPhoneToggles) {
    d.register_command(toggle.status, [&toggle](Command& c) { c.reply.ok(toggle_reply(settings_snapshot().*toggle.field)); });
    d.register_command(toggle.set, [&toggle](Command& c) {
      auto link = phone_link_state(c);
      if (!link) return;
      const bool enabled = c.args.boolean("enabled");
      apply_phone_switch(
          c, *link, [&toggle, enabled](Settings& s) { s.*toggle.field = enabled; }, toggle.disconnect,
          fill(toggle.log, enabled ? "on" : "off"), toggle_reply(enabled));
    });
  }

  d.register_command("phone_services_status", [](Command& c) {
    c.reply.ok(services_reply(known_services(settings_snapshot().phoneServices)));
  });
  d.register_command("phone_services_set", [](Command& c) {
    auto link = phone_link_state(c);
    if (!link) return;
    const auto services = known_services(c.args.texts("services"));
    apply_phone_switch(
        c, *link, [&services](Settings& s) { s.phoneServices = services; }, "services setting changed",
        "phone link: " + std::to_string(services.size()) + " service(s) on the phone", services_reply(services));
  });
}

bool link_running(PhoneLink& link) {
  std::lock_guard lock(link.server_mutex);
  return link.server.has_value();
}

// A command that hands the phones something: publish(hub) while the link runs (the server slot is
// released before the hub's lock is taken), ok either way (with the link off no phone is told).
template <typename Publish>
void publish_while_running(Command& c, Publish publish) {
  auto link = phone_link_state(c);
  if (!link) return;
  if (link_running(*link)) publish(*link->hub);
  c.reply.ok();
}

// The publish records read before the window guard; the bodies read them again, which then cannot fail.
std::optional<std::string> read_publish_args(std::string_view command, const CommandArgs& args) {
  if (auto sessions = read_sessions_in(args.value("sessions")); !sessions)
    return invalid_args("sessions", command, sessions.error());
  if (auto approval = read_approval_in(args.value("approval")); !approval)
    return invalid_args("approval", command, approval.error());
  return std::nullopt;
}

std::optional<std::string> read_question_args(std::string_view command, const CommandArgs& args) {
  if (auto question = read_question_in(args.value("question")); !question)
    return invalid_args("question", command, question.error());
  return std::nullopt;
}

// The island's outfit, usage, recap and cards: records read before the window guard; a link that
// is off answers null and keeps nothing; the lines are built before the hub's lock is taken.
template <auto Read>
RecordReader mirror_reader(std::string key) {
  return [key = std::move(key)](std::string_view command, const CommandArgs& args) -> std::optional<std::string> {
    if (auto record = Read(args.value(key)); !record) return invalid_args(key, command, record.error());
    return std::nullopt;
  };
}

void register_mirror_commands(Dispatcher& d) {
  d.register_command("phone_link_publish_prefs", [](Command& c) {
    publish_while_running(c, [&](auto& hub) { hub.hub_publish_prefs(c.args.text("outfit")); });
  });
  d.register_command(
      "phone_link_publish_usage",
      [](Command& c) {
        publish_while_running(c, [&](auto& hub) { hub.hub_publish_usage(usage_line(*read_usage_in(c.args.value("usage")))); });
      },
      mirror_reader<read_usage_in>("usage"));
  d.register_command(
      "phone_link_publish_recap",
      [](Command& c) {
        publish_while_running(c, [&](auto& hub) { hub.hub_publish_recap(recap_lines(*read_recap_in(c.args.value("recap")))); });
      },
      mirror_reader<read_recap_in>("recap"));
  d.register_command(
      "phone_link_publish_services",
      [](Command& c) {
        publish_while_running(c, [&](auto& hub) {
          hub.hub_publish_services(clean_services(*read_services_in(c.args.value("services"))));
        });
      },
      mirror_reader<read_services_in>("services"));
}

std::optional<std::string> read_diff_args(std::string_view command, const CommandArgs& args) {
  if (auto diff = read_diff_in(args.value("diff")); !diff) return invalid_args("diff", command, diff.error());
  return std::nullopt;
}

// {enabled, models}: the answer of the phone chat commands.
Json phone_chat_status_json(bool enabled, const std::vector<std::string>& models) {
  Json reply = Json::object();
  reply["enabled"] = enabled;
  reply["models"] = models;
  return reply;
}

void register_phone_chat_commands(Dispatcher& d) {
  d.register_command("phone_chat_status", [](Command& c) {
    const Settings settings = settings_snapshot();
    c.reply.ok(phone_chat_status_json(settings.phoneChat, clean_chat_models(settings.phoneChatModels)));
  });

  d.register_command("phone_chat_set_enabled", [](Command& c) {
    auto link = phone_link_state(c);
    if (!link) return;
    const bool enabled = c.args.boolean("enabled");
    std::vector<std::string> models;
    auto saved = change_own_settings([&](Settings& s) {
      s.phoneChat = enabled;
      models = clean_chat_models(s.phoneChatModels);
    });
    if (!saved) app_log("could not save settings: " + saved.error());
    // Off: the running turn ends without a word and the phone's conversation is emptied. Either
    // way every phone says hello again, to gain or lose chat.
    if (!enabled) link->chat->stop_phone_chat();
    link->hub->disconnect_all_phones("closed", "chat setting changed");
    app_log(std::string("phone link: chat ") + (enabled ? "on" : "off"));
    if (!saved) return c.reply.fail(saved.error());
    c.reply.ok(phone_chat_status_json(enabled, models));
  });

  d.register_command("phone_chat_set_models", [](Command& c) {
    const auto models = clean_chat_models(c.args.texts("models"));
    bool enabled = false;
    auto saved = change_own_settings([&](Settings& s) {
      s.phoneChatModels = models;
      enabled = s.phoneChat;
    });
    if (!saved) {
      app_log("could not save settings: " + saved.error());
      return c.reply.fail(saved.error());
    }
    c.reply.ok(phone_chat_status_json(enabled, models));
  });
}

void register_publish_commands(Dispatcher& d) {
  d.register_command(
      "phone_link_publish",
      [](Command& c) {
        publish_while_running(c, [&](auto& hub) {
          hub.hub_publish(*read_sessions_in(c.args.value("sessions")), *read_approval_in(c.args.value("approval")), now_millis());
        });
      },
      read_publish_args);
  d.register_command(
      "phone_link_publish_question",
      [](Command& c) {
        publish_while_running(c, [&](auto& hub) { hub.hub_publish_question(*read_question_in(c.args.value("question")), now_millis()); });
      },
      read_question_args);
  d.register_command(
      "phone_link_send_diff",
      [](Command& c) {
        publish_while_running(c, [&](auto& hub) { hub.hub_send_diff(c.args.u64("conn"), *read_diff_in(c.args.value("diff"))); });
      },
      read_diff_args);
}

void register_relay_commands(Dispatcher& d) {
  d.register_command("phone_relay_status", [](Command& c) {
    if (auto link = phone_link_state(c)) c.reply.ok(relay_status_json(relay_status(*link)));
  });
  d.register_command("phone_relay_set", [](Command& c) {
    if (auto link = phone_link_state(c)) answer(c, phone_relay_set(*link, c.args.boolean("enabled"), c.args.text("url")));
  });
  d.register_command("phone_relay_set_access", [](Command& c) {
    if (auto link = phone_link_state(c)) answer(c, phone_relay_set_access(*link, c.args.text("access")));
  });
}

}  // namespace

void register_phone_commands(Dispatcher& d) {
  d.register_command("phone_link_status", [](Command& c) {
    auto link = phone_link_state(c);
    if (!link) return;
    c.reply.ok(phone_link_status_json(link_status(*link, settings_snapshot().phoneLink)));
  });

  d.register_command("phone_link_set_enabled", [](Command& c) {
    auto link = phone_link_state(c);
    if (!link) return;
    const bool enabled = c.args.boolean("enabled");
    // Switches take effect in the order they came: an off waits for the start before it (which may
    // wait on a keyring prompt), so the link and the saved switch end as the last one said.
    static std::mutex switching;
    std::lock_guard lock(switching);
    if (enabled) {
      // A failed start changes no setting.
      if (auto started = start_phone_link(*link); !started) return c.reply.fail(started.error());
    } else {
      stop_phone_link(*link);
    }
    auto saved = change_own_settings([enabled](Settings& s) { s.phoneLink = enabled; });
    if (!saved) {
      // The switch stays as set for this session, but the page learns that it will not survive a
      // restart instead of being told all went well.
      app_log("could not save settings: " + saved.error());
      return c.reply.fail(saved.error());
    }
    c.reply.ok(phone_link_status_json(link_status(*link, enabled)));
  });

  d.register_command("phone_link_pairing", [](Command& c) {
    if (auto link = phone_link_state(c)) answer(c, pairing_reply(phone_link_pairing(*link)));
  });

  d.register_command("phone_link_new_pairing", [](Command& c) {
    if (auto link = phone_link_state(c)) answer(c, pairing_reply(phone_link_new_pairing(*link)));
  });

  register_phone_switch_commands(d);
  register_publish_commands(d);
  register_mirror_commands(d);
  register_phone_chat_commands(d);
  register_relay_commands(d);
}
