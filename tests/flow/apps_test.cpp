// Application ids and names from executable paths, the known table and the shell ids.
#include <gtest/gtest.h>

#include "app/flow/lists.h"
#include "app/flow/os_windows.h"
#include "tests/support/temp_env.h"

namespace {

// The id is the file name in lower case with its last dot suffix cut, so python3.11 gives python3.
// The name comes from a known app where there is one (code gives Visual Studio Code); otherwise
// the file name with its first letter raised and the rest left alone, which keeps WINWORD as it
// is. Raising works on letters beyond ASCII, and a byte that is not valid UTF-8 becomes U+FFFD in
// both.
TEST(FlowApps, IdsAndNamesComeFromTheExecutablesFileName) {
  struct Case {
    const char* path;
    const char* id;
    const char* name;
  } cases[] = {
      {"/opt/office/OUTLOOK.EXE", "outlook", "Outlook"},
      {"/usr/bin/WINWORD", "winword", "WINWORD"},
      {"/usr/bin/notepad", "notepad", "Notepad"},
      {"/usr/bin/python3.11", "python3", "Python3"},
      {"/usr/bin/gnome-terminal-server", "gnome-terminal-server", "Terminal"},
      {"/usr/share/code/code", "code", "Visual Studio Code"},
      {"/opt/Slack/slack", "slack", "Slack"},
      {"/usr/bin/\xC3\xA9" "crire", "\xC3\xA9" "crire", "\xC3\x89" "crire"},
      {"/tmp/bad\xFFname", "bad\xEF\xBF\xBDname", "Bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) {
    auto app = app_from_image_path(c.path);
    ASSERT_TRUE(app) << c.path;
    EXPECT_EQ(*app, (RunningApp{c.id, c.name})) << c.path;
  }
  // A path with no file name gives no app instead of one with an empty id.
  EXPECT_FALSE(app_from_image_path("/"));
  EXPECT_EQ(running_app_json({"outlook", "Outlook"}).dump(), R"({"id":"outlook","name":"Outlook"})");
}

TEST(FlowApps, KnownTableAndShellIds) {
  const auto table = known_app_name();
  // The rows below are picked by position, so adding or moving a row in the table means changing
  // this count and those indexes.
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(table.front(), (AppStyle{"outlook", "Outlook", Style::polished}));
  EXPECT_EQ(table[3], (AppStyle{"slack", "Slack", Style::natural}));
  EXPECT_EQ(table.back(), (AppStyle{"kitty", "kitty", Style::verbatim}));
  EXPECT_EQ(styles_json({table[8]}).dump(), R"([{"id":"claude","name":"Claude","style":"verbatim"}])");
  for (const char* id : {"nubix", "bravik", "explorer", "gnome-shell", "plasmashell", "xfdesktop", "lockapp"})
    EXPECT_TRUE(is_shell_process(id)) << id;
  // The match is case-sensitive: nubix is a shell id and Nubix is not, so callers need the
  // lower-case form.
  for (const char* id : {"Nubix", "gnome-terminal-server", "slack", ""}) EXPECT_FALSE(is_shell_process(id)) << id;
}

TEST(FlowApps, TheDefaultStylesAreTheKnownAppsThisDesktopHas) {
  test::TempEnv env;
  const auto apps = env.root() / "share" / "applications";
  env.set("XDG_DATA_HOME", (env.root() / "share").string());
  // This folder does not exist, which keeps applications installed on the test machine out of the
  // result.
  env.set("XDG_DATA_DIRS", (env.root() / "none").string());
  const auto entry = [&](const char* file, const char* name) {
    test::write_file(apps / file, std::string("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=x\n");
  };
  entry("code.desktop", "Visual Studio Code");
  entry("org.kde.konsole.desktop", "Konsole");
  entry("org.telegram.desktop.desktop", "Telegram Desktop");
  // Installed but absent from the expected ids: having a desktop entry is not enough to get a row.
  entry("firefox.desktop", "Firefox");
  std::vector<std::string> ids;
  for (const AppStyle& row : default_styles()) ids.push_back(row.id);
  // Table order; no Outlook, Windows Terminal or Teams on a desktop that has none of them.
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "code", "konsole"}));
}

}  // namespace
