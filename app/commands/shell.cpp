// The shell's own page commands: the first call of every page (boot), saving the whole settings
// record, the island window's zoom, place, collapse, focus, rectangle and drag, the hub, the
// monitor list, opening addresses and files, a page's log line, pausing and quitting. Apart from
// save_settings' failed write, none of them answers an error of its own: whatever the shell or a
// helper cannot do is skipped silently.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_live.h"
#include "app/integrations/fetchers.h"
#include "app/island/island.h"
#include "app/shell/shared_state.h"
#include "app/shell/shell_commands.h"
#include "platform/env.h"

namespace {

// Handlers here read a Command's arguments, act through the window host in island_state() and the
// optional callbacks in shell_ports(), and answer through c.reply. The host and each callback are
// tested before use, so a command still answers in a shell that has set up only some of them. The
// collapsed flag and the island's rectangle live in the managed state "shared"; set_collapsed and
// set_island_rect write them, and saving or repositioning reads the flag back to place the window.
// register_shell_commands at the end binds the names the pages call.
constexpr std::string_view kIsland = "island";

// The result is a view into `s`, so the caller's text must outlive it. For "  a b\n" the first
// kept index is 2 and the last 4, which gives the three characters "a b".
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Invalid UTF-8 sequences become U+FFFD, so that any path has a JSON form.
std::string valid_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is 0xE,
    // so three. A stray continuation byte such as 0x82 matches none and gets 0, which counts as
    // invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the loop reads ahead, so a sequence cut off at the end of the
    // text is never read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload bits, 0x0F for three bytes. E2 82 AC starts as 0x2,
      // becomes 0x82 and ends as 0x20AC.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Well-formed bytes can still be invalid: C0 AF decodes to 0x2F, below the two-byte minimum
      // 0x80. Surrogates and values above 0x10FFFF are turned down too.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 gives two U+FFFD and then "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

IslandWindowHost* island_host() { return island_state().host.get(); }

// A host can be there without the island window, so code that addresses the window by name asks
// this first.
bool island_exists() {
  auto* host = island_host();
  return host != nullptr && host->has_window(kIsland);
}

std::filesystem::path hook_exe_path() {
  return local_data_dir() / "bin" / (std::string("nubix-hook") + platform::kExeSuffix);
}

// The side and offsets come from island_state().placement, so a caller that changes them must
// update the placement first. Without a host nothing moves.
void reposition_with(std::string_view screen, bool collapsed) {
  if (auto* host = island_host()) reposition_island(*host, island_state().placement, screen, collapsed);
}

void boot(Command& c) {
  const auto& ports = shell_ports();
  Settings copy = settings_snapshot();
  if (ports.hooks_status_report) {
    // The two hook flags are replaced in this local copy only: the page sees what the report says
    // now, and boot writes nothing back to the settings.
    const auto report = ports.hooks_status_report(copy);
    copy.hooksInstalled = report.installed;
    copy.planRelayInstalled = report.planRelayInstalled;
  }
  auto* host = island_host();
  Json screen = host ? island_boot_screen(*host, copy.screen)
                     : Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1}};
  Json reply = Json::object();
  reply["settings"] = settings_to_value(copy);
  reply["screen"] = std::move(screen);
  reply["version"] = NUBIX_VERSION;
  reply["hookPath"] = valid_utf8(hook_exe_path().string());
  reply["cursorPoll"] = true;
  c.reply.ok(reply);
}

// The fields only their own writers change (the desktop pet, the phone-link commands, the hooks
// code): a page's copy of the record never overwrites them.
void keep_protected_fields(Settings& page, const Settings& live) {
  // A new setting that is written outside the settings page needs a line here too; otherwise the
  // page's older copy would undo it at the next save.
  page.desktopMochi = live.desktopMochi;
  page.phoneLink = live.phoneLink;
  page.phoneChat = live.phoneChat;
  page.phoneChatModels = live.phoneChatModels;
  page.phoneDetails = live.phoneDetails;
  page.phoneAnswers = live.phoneAnswers;
  page.phoneDiffs = live.phoneDiffs;
  page.phoneUsage = live.phoneUsage;
  page.phoneRecap = live.phoneRecap;
  page.phoneServices = live.phoneServices;
  page.phoneRelay = live.phoneRelay;
  page.phoneRelayUrl = live.phoneRelayUrl;
  page.hooksNewAccounts = live.hooksNewAccounts;
}

bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void save_settings(Command& c) {
  auto read = settings_from_value(c.args.value("settings"));
  if (!read) return c.reply.fail(invalid_args("settings", c.name, read.error()));
  Settings page = std::move(*read);
  auto shared = c.state<Shared>("shared");
  const auto& ports = shell_ports();

  // The first callback fills these by comparing the page's record with the live one; the second
  // gets only the new record and relies on them to know what changed.
  bool place_changed = false, old_autostart = false, shortcuts_equal = true;
  auto saved = replace_settings(
      [&](const Settings& live) {
        // A NaN offset compares unequal to everything, so it always counts as a change.
        place_changed = page.screen != live.screen || page.side != live.side || !(page.sideY == live.sideY) ||
                        !(page.sideX == live.sideX);
        old_autostart = live.autostart;
        shortcuts_equal = page.shortcuts == live.shortcuts;
        Settings kept = page;
        keep_protected_fields(kept, live);
        return kept;
      },
      [&](const Settings& copy) {
        // Touched only when the value changed. A failure is printed and the save goes on.
        if (copy.autostart != old_autostart && ports.set_autostart)
          if (auto r = ports.set_autostart(copy.autostart); !r) std::cerr << "[nubix] autostart: " << r.error() << "\n";
        if (place_changed) {
          // The placement must be updated before reposition_with, which reads it; the other way
          // round, the island would move to its old place.
          island_state().placement.update(copy.side, copy.sideX, copy.sideY);
          reposition_with(copy.screen, shared->island->collapsed.load());
        }
        // This runs on every save without the integration, not just the one that removes it, so
        // the callback has to bear repeated calls.
        if (!holds(copy.activeIntegrations, "integration_github") && ports.github_integration_removed)
          ports.github_integration_removed();
        if (!ports.send_bridge_settings || !ports.send_bridge_settings(copy))
          app_log("bridge: the watcher is not running; the new settings take effect at the next start");
        if (ports.sync_spotify_watcher) ports.sync_spotify_watcher(copy.activeIntegrations);
        // The setter runs on every save, but apply_whatsapp follows only when the setter returns
        // true.
        if (ports.set_whatsapp_integration_active &&
            ports.set_whatsapp_integration_active(holds(copy.activeIntegrations, "integration_whatsapp")) &&
            ports.apply_whatsapp)
          ports.apply_whatsapp();
        if (!shortcuts_equal && ports.register_shortcuts) ports.register_shortcuts(copy.shortcuts);
        if (ports.set_ui_language && ports.set_ui_language(copy.language) && ports.relabel_tray) ports.relabel_tray();
      });
  if (!saved) {
    // The new record is live and was broadcast; the page still learns that the file kept the old one.
    const std::string text = "could not save settings: " + saved.error();
    app_log(text);
    return c.reply.fail(text);
  }
  c.reply.ok();
}

void reposition(Command& c) {
  auto shared = c.state<Shared>("shared");
  reposition_with(settings_snapshot().screen, shared->island->collapsed.load());
  c.reply.ok();
}

void set_collapsed(Command& c) {
  auto shared = c.state<Shared>("shared");
  const bool collapsed = c.args.boolean("collapsed");
  const std::string screen = settings_snapshot().screen;
  // Stored before the window is reshaped: from here on set_island_rect only records rectangles
  // while collapsed and leaves the window's shape alone.
  shared->island->collapsed.store(collapsed);
  reposition_with(screen, collapsed);
  if (island_exists()) {
    island_host()->set_ignore_pointer(kIsland, false);
    // The wake strip must take the pointer: a window cut to its shape takes it only inside.
    island_host()->set_visible_rect(kIsland, collapsed ? std::nullopt : std::optional(shared->island->read_rect()));
  }
  shared->island->set_pointer_tracking(!collapsed);
  c.reply.ok();
}

void set_island_rect(Command& c) {
  auto shared = c.state<Shared>("shared");
  const IslandRect rect{c.args.number("x"), c.args.number("y"), c.args.number("width"), c.args.number("height")};
  // Stored even while collapsed, because set_collapsed reads it back to shape the window when the
  // island expands.
  shared->island->store_rect(rect);
  if (island_exists() && !shared->island->collapsed.load()) island_host()->set_visible_rect(kIsland, rect);
  // The callback is taken out before it runs, so it fires once, at the first rectangle with a real
  // area. An empty rectangle leaves it waiting.
  if (rect.width > 0 && rect.height > 0)
    if (auto drawn = std::exchange(shell_ports().island_drawn, nullptr)) drawn();
  c.reply.ok();
}

void begin_island_drag(Command& c) {
  const auto& ports = shell_ports();
  if (!island_exists()) return c.reply.ok();
  auto* host = island_host();
  if (ports.clear_island_drag_slot) ports.clear_island_drag_slot();
  // The cloak is lifted only if take_island_landing returns true. It is asked first, so it is
  // called even when there is no cloak callback.
  if (ports.take_island_landing && ports.take_island_landing() && ports.set_island_cloak)
    ports.set_island_cloak(false);
  const auto pointer = host->pointer();
  const auto window = host->outer_position(kIsland);
  if (!pointer || !window) return c.reply.ok();
  const double scale = host->scale_factor(kIsland).value_or(1.0);
  // The grab point is the pointer's offset inside the window, divided by the scale: pointer 1300,
  // window 1000 and scale 1.5 give 200. Converting to double before subtracting rules out integer
  // overflow.
  const int32_t gx = saturate_i32((static_cast<double>(pointer->x) - window->x) / scale);
  const int32_t gy = saturate_i32((static_cast<double>(pointer->y) - window->y) / scale);
  if (ports.begin_island_drag) ports.begin_island_drag(gx, gy);
  c.reply.ok();
}

void set_system_languages(Command& c) {
  const auto& ports = shell_ports();
  const bool changed = ports.set_system_languages && ports.set_system_languages(c.args.texts("languages"));
  if (changed && ports.relabel_tray) ports.relabel_tray();
  c.reply.ok();
}

void open_gitlab_url(Command& c) {
  const std::string& url = c.args.text("url");
  // The trimmed view may point into a temporary, so it is copied into a string before this
  // statement ends.
  const std::string base(trim_ascii(gitlab_url_or_default(api_secret("gitlab-url"))));
  // An address that url_within_base turns down opens nothing, and the page still gets a plain ok.
  if (url_within_base(base, url)) open_in_browser(url);
  c.reply.ok();
}

void open_gitea(Command& c) {
  if (auto base = api_secret("gitea-url")) open_in_browser(*base);
  c.reply.ok();
}

void open_in_vscode(Command& c) {
  const auto& ports = shell_ports();
  // Stays empty when the page sends no path, and the callback is still called with it.
  std::optional<std::filesystem::path> folder;
  if (auto p = c.args.optional_text("path")) folder = std::filesystem::path(*p);
  c.reply.ok(ports.open_folder_in_code ? ports.open_folder_in_code(folder) : false);
}

void open_file_in_vscode(Command& c) {
  const auto& ports = shell_ports();
  const std::filesystem::path path(c.args.text("path"));
  std::error_code ec;
  // A relative path would depend on the process's working directory, so it is refused. The
  // error_code overload makes an unreadable path answer false instead of throwing.
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) return c.reply.ok(false);
  if (ports.find_on_path && ports.spawn_detached)
    if (auto code = ports.find_on_path("code"); code && ports.spawn_detached(*code, {path.string()}))
      return c.reply.ok(true);
  // When the editor is not found or does not start, the file's folder is opened instead. The
  // answer is still false, since true means the editor itself was started.
  const auto parent = path.parent_path();
  if (std::filesystem::is_directory(parent, ec) && ports.open_in_explorer) ports.open_in_explorer(parent);
  c.reply.ok(false);
}

}  // namespace

void register_shell_commands(Dispatcher& d) {
  d.register_command("boot", boot);
  d.register_command("save_settings", save_settings);
  d.register_command("fit_zoom", [](Command& c) {
    auto* host = island_host();
    // Without a host the answer is false and `dpr` is not read.
    c.reply.ok(host != nullptr && fit_island_zoom(*host, c.args.number("dpr")));
  });
  d.register_command("hub_shown", [](Command& c) {
    const auto& visible = shell_ports().hub_visible;
    c.reply.ok(visible ? visible() : false);
  });
  d.register_command("reposition", reposition);
  d.register_command("land_island", [](Command& c) {
    if (const auto& land = shell_ports().land_island) land();
    c.reply.ok();
  });
  d.register_command("focus_window", [](Command& c) {
    if (auto* host = island_host()) focus_island_window(*host, c.args.boolean("focused"));
    c.reply.ok();
  });
  d.register_command("set_collapsed", set_collapsed);
  d.register_command("set_island_rect", set_island_rect);
  d.register_command("begin_island_drag", begin_island_drag);
  d.register_command("set_system_languages", set_system_languages);
  d.register_command("list_monitors", [](Command& c) {
    auto* host = island_host();
    // No host gives an empty array, so the page gets a list either way.
    c.reply.ok(host ? list_island_monitors(*host) : Json::array());
  });
  d.register_command("open_url", [](Command& c) {
    open_in_browser(c.args.text("url"));
    c.reply.ok();
  });
  d.register_command("open_gitlab_url", open_gitlab_url);
  d.register_command("open_gitea", open_gitea);
  d.register_command("open_in_vscode", open_in_vscode);
  d.register_command("open_file_in_vscode", open_file_in_vscode);
  d.register_command("quit_app", [](Command& c) {
    // `exit` is the shell's own callback here and hides the C library function of that name; the
    // reply follows once it returns.
    if (const auto& exit = shell_ports().exit_loop) exit(0);
    c.reply.ok();
  });
  d.register_command("log_line", [](Command& c) {
    app_log("ui  " + c.args.text("message"));
    c.reply.ok();
  });
  d.register_command("open_settings_window", [](Command& c) {
    const auto page = c.args.optional_text("page").value_or("general");
    if (const auto& show = shell_ports().show_hub) show(page);
    c.reply.ok();
  });
  d.register_command("start_page", [](Command& c) {
    const auto page = take_start_page();
    c.reply.ok(page ? Json(*page) : Json(nullptr));
  });
  d.register_command("set_paused", [](Command& c) {
    set_app_paused(c.args.boolean("paused"));
    c.reply.ok();
  });
}
