#pragma once
// Helpers of the shell commands that other features call too.
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/url.h"
#include "app/shell/shell_ports.h"

// The process-wide pause flag: set_paused writes it; the pollers, the GitHub tasks, the Codex
// plan-usage reader and the WhatsApp supervisor read it (without a lock) and skip periodic work.
bool app_paused();
void set_app_paused(bool paused);

// The hub page a page should show when it starts. show_first_pairing_page puts "phone" here.
void set_pending_start_page(std::string page);
// Empties the pending page; a page named on the process's own command line wins over it.
std::optional<std::string> take_start_page();
// The page take_start_page would answer, left for the hub to take.
std::optional<std::string> peek_start_page();

// Opens the address with the system's URL handler when it begins with "http://" or "https://"
// (case-sensitive); anything else is ignored silently. Nothing else ever leaves the program.
void open_in_browser(std::string_view url);
