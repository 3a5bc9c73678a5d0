/*
 * Holds the pause flag and the start page waiting for the hub, and hands web addresses to the
 * desktop through the ports. The flag is atomic, while the page is a string and so sits behind a
 * mutex.
 */
#include "app/shell/shell_commands.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "app/foundation/util.h"

ShellPorts& shell_ports() {
  static ShellPorts ports;
  return ports;
}

namespace {
std::atomic<bool> g_app_paused{false};

std::mutex g_start_page_mutex;
std::optional<std::string> g_pending_start_page;

}  // namespace

bool app_paused() { return g_app_paused.load(); }
void set_app_paused(bool paused) { g_app_paused.store(paused); }

void set_pending_start_page(std::string page) {
  std::lock_guard lock(g_start_page_mutex);
  g_pending_start_page = std::move(page);
}

std::optional<std::string> peek_start_page() {
  {
    // The lock covers only the copy, so page_from_args is called without it.
    std::lock_guard lock(g_start_page_mutex);
    if (g_pending_start_page) return g_pending_start_page;
  }
  const auto& ports = shell_ports();
  if (ports.page_from_args) return ports.page_from_args();
  return std::nullopt;
}

std::optional<std::string> take_start_page() {
  std::optional<std::string> taken;
  {
    std::lock_guard lock(g_start_page_mutex);
    // Emptied before the ports are asked, so the pending page is used up even when the command
    // line's page is returned.
    taken = std::exchange(g_pending_start_page, std::nullopt);
  }
  const auto& ports = shell_ports();
  if (ports.page_from_args)
    if (auto page = ports.page_from_args()) return page;
  return taken;
}

void open_in_browser(std::string_view url) {
  const bool http = url.size() >= 7 && url.starts_with("http://");
  const bool https = url.size() >= 8 && url.starts_with("https://");
  if (!http && !https) return;
  if (const auto& open = shell_ports().shell_open_url) open(url);
}
