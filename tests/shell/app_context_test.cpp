/*
 * Compares what the shell declares and serves with literal values and with files on disk. The
 * generated context, the asset tables and the window specs are built by plain function calls, with
 * no window opened. For assets the path runs from a table row through decompression to a reply
 * with a type and headers, while hashes of the same table's scripts end up in the policy text. The
 * asset tests read the source and build directories from environment variables, which must be set
 * before the run. No test relies on another having run first.
 */
#include "app/shell/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell/assets.h"
#include "app/shell/setup_windows.h"
#include "nubix_ui_assets.h"
#include "shell_test_assets.h"
#include "tests/support/temp_env.h"

namespace {

// The variable has to be set, since getenv returns null for an unset name and a path needs a real
// string.
std::filesystem::path source_dir() { return std::getenv("NUBIX_SOURCE_DIR"); }

TEST(AppContext, DeclaresTheIslandAndTheProduct) {
  AppContext c = generate_app_context();
  EXPECT_EQ(c.product_name, "Nubix");
  EXPECT_EQ(c.version, "0.5.9");
  // Pins the size alone, so a changed value that still has size 264 passes here.
  EXPECT_EQ(c.browser_args.size(), 264u);
  const auto& w = c.island;
  EXPECT_EQ(w.label, "island");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Nubix");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(240, 6));
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_FALSE(w.focus_on_create);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.position);
}

TEST(AppContext, PolicyCarriesAHashOfEveryScript) {
  AppContext c = generate_app_context(shell_test_assets());
  size_t scripts = 0;
  // The comparison yields a bool that adds 0 or 1, so the sum is the number of rows ending in .js.
  for (const auto& row : shell_test_assets().rows) scripts += row.path.ends_with(".js");
  ASSERT_EQ(c.assets->script_hashes.size(), scripts);
  // With no scripts the check above would hold as 0 == 0 and the loop below would test nothing.
  ASSERT_GE(scripts, 3u);
  for (auto h : c.assets->script_hashes) {
    // A SHA-256 digest has 32 bytes, ten groups of three and two left over, so its base64 form
    // ends in a single equals sign before the closing quote.
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    EXPECT_NE(c.csp.find(h), std::string::npos);
  }
  EXPECT_TRUE(c.csp.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
  EXPECT_NE(c.csp.find("; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
                       "connect-src 'self'"),
            std::string::npos);
  // Without hashes the policy must be the base text unchanged, with no stray space or empty
  // source.
  EXPECT_EQ(build_csp({}), kBaseCsp);
}

// Every row of both tables is the file it was made from.
TEST(Assets, EveryRowDecompressesToItsFile) {
  struct Table {
    const AssetTable* table;
    std::vector<std::filesystem::path> roots;
  };
  const Table tables[] = {
      // The program's table also holds the files the build makes for the pages: the island's
      // script in one file, in place of ui/'s, and the sounds.
      {&nubix_ui_assets(),
       {std::filesystem::path(std::getenv("NUBIX_BINARY_DIR")) / "generated/ui-bundle", source_dir() / "ui",
        std::filesystem::path(std::getenv("NUBIX_BINARY_DIR")) / "generated/ui"}},
      {&shell_test_assets(), {source_dir() / "tests/shell/pages", source_dir() / "ui"}},
  };
  for (const auto& t : tables) {
    ASSERT_FALSE(t.table->rows.empty());
    for (const auto& row : t.table->rows) {
      auto bytes = decompress_asset(row);
      ASSERT_TRUE(bytes) << bytes.error();
      std::string expected;
      // Roots are tried in order and the first that holds the file wins, so a built file takes the
      // place of one with the same path in ui/.
      for (const auto& root : t.roots)
        if (std::filesystem::exists(root / std::string(row.path.substr(1)))) {
          // Row paths start with a slash. It is cut off because joining an absolute path to root
          // would drop root altogether.
          expected = test::read_file(root / std::string(row.path.substr(1)));
          break;
        }
      // If no root has the file, expected stays empty and a row with content fails here.
      EXPECT_EQ(*bytes, expected) << row.path;
    }
  }
}

// The island page's script is served as one file: it imports no other module, and the string
// catalogues it loads on demand are asked for at the paths the table serves them at.
TEST(Assets, TheIslandScriptIsOneFileThatFindsTheCatalogues) {
  const AssetRow* row = find_asset(nubix_ui_assets(), "/island/main.js");
  ASSERT_NE(row, nullptr);
  const auto script = decompress_asset(*row);
  ASSERT_TRUE(script) << script.error();
  EXPECT_NE(*script, test::read_file(source_dir() / "ui/island/main.js")) << "served as ui/'s own module";
  for (const char* text : {"\nimport ", "from \"./", "from './", "from \"../", "from '../", "import(\"", "import('"})
    EXPECT_EQ(script->find(text), std::string::npos) << text;
  const auto at = script->find("import(`");
  ASSERT_NE(at, std::string::npos) << "no catalogue import";
  // The opening "import(`" is 8 characters long. If it starts at 100 and "${" follows at 114, the
  // prefix is the 6 characters from 108 on, such as "/i18n/".
  const auto prefix = script->substr(at + 8, script->find("${", at) - at - 8);
  for (const auto& entry : std::filesystem::directory_iterator(source_dir() / "ui/i18n"))
    EXPECT_NE(find_asset(nubix_ui_assets(), prefix + entry.path().filename().string()), nullptr)
        << prefix << entry.path().filename().string();
  // Starting one past the first match keeps that match from being found again.
  EXPECT_EQ(script->find("import(`", at + 1), std::string::npos) << "a second dynamic import";
}

TEST(Assets, ServesWithTypeAndPolicy) {
  const std::string csp = "default-src 'self'";
  auto page = serve_asset(shell_test_assets(), csp, "/probe.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(page->headers[0].second, csp);

  auto script = serve_asset(shell_test_assets(), csp, "/bridge.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  // The policy header comes with the HTML page; a script reply from the same table carries none.
  EXPECT_TRUE(script->headers.empty());

  // Lookup is by exact path: a missing or extra slash, a parent step or another letter case finds
  // nothing.
  for (const char* missing : {"/nope.html", "", "/", "probe.html", "/../probe.html", "/probe.html/", "/PROBE.HTML"})
    EXPECT_FALSE(serve_asset(shell_test_assets(), csp, missing)) << missing;

  struct Case {
    const char *path, *type;
  };
  for (const Case c : {Case{"/a.css", "text/css; charset=utf-8"}, Case{"/f.ttf", "font/ttf"}, Case{"/i.png", "image/png"},
                       Case{"/s.wav", "audio/wav"}, Case{"/x.bin", "application/octet-stream"}})
    EXPECT_EQ(content_type_for(c.path), c.type);
}

TEST(SetupWindows, Declarations) {
  auto hub = settings_window_spec();
  EXPECT_EQ(hub.label, "settings");
  EXPECT_EQ(hub.page, "settings.html");
  EXPECT_EQ(std::pair(hub.width, hub.height), std::pair(1100, 720));
  EXPECT_EQ(hub.min_size, std::optional(std::pair(820, 560)));
  EXPECT_TRUE(hub.centered);
  EXPECT_FALSE(hub.visible);
  EXPECT_TRUE(hub.resizable && hub.decorations && hub.focusable && !hub.skip_taskbar);

  struct Case {
    platform::WindowSpec spec;
    const char *label, *page;
    int w, h;
  };
  for (const auto& c : {Case{pet_window_spec(), "mochi", "mochi.html", 120, 120},
                        Case{pill_window_spec(), "pill", "pill.html", 520, 170}}) {
    EXPECT_EQ(c.spec.label, c.label);
    EXPECT_EQ(c.spec.page, c.page);
    EXPECT_EQ(c.spec.title, "Nubix");
    EXPECT_EQ(std::pair(c.spec.width, c.spec.height), std::pair(c.w, c.h));
    // The position is optional, so the expected pair is wrapped too; an empty position would fail
    // rather than compare as zero.
    EXPECT_EQ(c.spec.position, std::optional(std::pair(-32000, -32000)));
    EXPECT_TRUE(c.spec.visible && c.spec.transparent && c.spec.always_on_top && c.spec.all_workspaces);
    EXPECT_TRUE(c.spec.skip_taskbar && c.spec.tool_window);
    EXPECT_FALSE(c.spec.resizable || c.spec.decorations || c.spec.focusable || c.spec.focus_on_create ||
                 c.spec.closable || c.spec.centered);
  }
}

}  // namespace
