#pragma once
// The application configuration: the one record the window shell needs before any window opens.
// Built once at start-up (on a thread with a large stack, see entry.h); constant afterwards.
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/asset_table.h"
#include "app/foundation/identity.h"
#include "platform/window_shell.h"

inline constexpr std::string_view kProductName = "Nubix";
inline constexpr std::string_view kAppVersion = "0.5.9";

// The web-view browser arguments every window carries. WebKit takes no such string: its intents
// (autoplay without a gesture, one renderer per site, no background throttling) are the shell's
// WebKit settings; the text is kept so the declaration stays what it is everywhere.
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion "
    "--autoplay-policy=no-user-gesture-required --process-per-site --disable-backgrounding-occluded-windows "
    "--disable-renderer-backgrounding --disable-background-timer-throttling";

// The pages' policy before the script hashes are added.
inline constexpr std::string_view kBaseCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'";

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  platform::WindowSpec island;      // the one declared window, created before the setup step
  std::string browser_args;
  std::string csp;                  // as served with every page: base policy + script hashes
  std::vector<std::string> permissions;  // shell operations the pages may use (commands are not among them)
  const AssetTable* assets = nullptr;
};

// Builds the configuration over the embedded ui/ table.
AppContext generate_app_context();
// The same over any table (tests embed their own pages).
AppContext generate_app_context(const AssetTable& assets);

// kBaseCsp with the given hashes appended to script-src.
std::string build_csp(std::span<const std::string_view> script_hashes);
