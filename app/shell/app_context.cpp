/*
 * Fills the configuration record from compile-time constants and an asset table. The table
 * contributes its script hashes, which build_csp works into the policy, and is itself kept by
 * pointer for the shell.
 */
#include "app/shell/app_context.h"

#include "nubix_ui_assets.h"

std::string build_csp(std::span<const std::string_view> script_hashes) {
  std::string csp(kBaseCsp);
  std::string hashes;
  for (auto h : script_hashes) {
    if (h.empty()) continue;
    hashes += ' ';
    hashes += h;
  }
  const std::string_view key = "script-src 'self'";
  // Each hash brings its own leading space, so the list slots in between 'self' and the semicolon:
  // script-src 'self' 'sha256-…'; style-src. kBaseCsp must hold the key text exactly, since a
  // failed find is not handled.
  csp.insert(csp.find(key) + key.size(), hashes);
  return csp;
}

AppContext generate_app_context(const AssetTable& assets) {
  AppContext c;
  c.identifier = kAppIdentifier;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.browser_args = kBrowserArgs;
  c.csp = build_csp(assets.script_hashes);
  // Only the address is kept, so the table must outlive the context.
  c.assets = &assets;

  auto& w = c.island;
  w.label = "island";
  w.page = "index.html";
  w.title = "Nubix";
  w.width = 240;
  w.height = 6;
  w.visible = true;
  w.resizable = false;
  w.closable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.focus_on_create = false;  // it may take focus later, so it stays focusable
  w.focusable = true;
  w.all_workspaces = false;
  w.skip_taskbar = true;

  c.permissions = {
      "core:app:allow-version", "core:app:allow-name", "core:app:allow-identifier", "core:app:allow-bundle-type",
      "core:app:allow-multiple-windows", "core:event:allow-listen", "core:event:allow-unlisten",
      "core:event:allow-emit", "core:event:allow-emit-to", "core:window:allow-read-only",
      "core:webview:allow-webviews", "core:webview:allow-position", "core:webview:allow-size",
      "core:webview:allow-devtools-toggle", "core:path:default", "core:image:default", "core:resources:default",
      "core:menu:default", "core:tray:default", "autostart:allow-enable", "autostart:allow-disable",
      "autostart:allow-is-enabled"};
  return c;
}

AppContext generate_app_context() { return generate_app_context(nubix_ui_assets()); }
