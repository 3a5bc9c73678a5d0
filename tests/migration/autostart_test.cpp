// The XDG autostart entry that stands in for the Run and StartupApproved values.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/autostart.h"
#include "tests/support/temp_env.h"

namespace {

TEST(Autostart, ExecArgumentsAreQuotedForTheDesktopEntry) {
  struct Case {
    std::string arg, written;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/nubix", R"("/usr/bin/nubix")"},
      {"/opt/My Apps/nubix", R"("/opt/My Apps/nubix")"},
      // The quoting's backslashes are escaped again for the string value: a backslash before
      // ", ` and $ is written twice, a backslash itself four times (GLib reads them back so).
      {R"(/o"dd/$HOME/`x`)", R"("/o\\"dd/\\$HOME/\\`x\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/nubix", R"("/100%%/nubix")"},
      {"/tab\there", R"("/tab\there")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_argument(c.arg), c.written) << c.arg;
}

TEST(Autostart, WritesReadsSwitchesAndRemovesTheEntry) {
  test::TempEnv env;
  const auto file = env.home() / ".config" / "autostart" / "app.nubix.test.desktop";
  EXPECT_EQ(platform::autostart_file("app.nubix.test"), file);
  EXPECT_EQ(platform::autostart_enabled("app.nubix.test").value(), false);
  EXPECT_EQ(platform::remove_autostart("app.nubix.test").value(), false);

  ASSERT_TRUE(platform::enable_autostart("app.nubix.test", "Nubix", "/opt/Nubix Desktop/nubix"));
  EXPECT_EQ(test::read_file(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Nubix\n"
            "Exec=\"/opt/Nubix Desktop/nubix\" --autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(platform::autostart_enabled("app.nubix.test").value(), true);

  // The desktop's own switch turns an entry off without removing it.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    test::write_file(file, std::string("[Desktop Entry]\nExec=nubix --autostart\n") + off + "\n");
    EXPECT_EQ(platform::autostart_enabled("app.nubix.test").value(), false) << off;
  }
  test::write_file(file, "[Desktop Entry]\nExec=nubix\n[Desktop Action x]\nHidden=true\n");
  EXPECT_EQ(platform::autostart_enabled("app.nubix.test").value(), true);

  EXPECT_EQ(platform::remove_autostart("app.nubix.test").value(), true);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Without XDG_CONFIG_HOME the entry goes under ~/.config.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(platform::autostart_file("x"), env.home() / ".config" / "autostart" / "x.desktop");
  env.set("XDG_CONFIG_HOME", (env.root() / "cfg").string());
  ASSERT_TRUE(platform::enable_autostart("x", "Nubix", "/bin/true"));
  EXPECT_TRUE(std::filesystem::is_regular_file(env.root() / "cfg" / "autostart" / "x.desktop"));
}

TEST(Autostart, ALinkPlacedAtATemporaryNameIsNotWrittenThrough) {
  test::TempEnv env;
  const auto file = platform::autostart_file("app.nubix.test");
  std::filesystem::create_directories(file.parent_path());
  const auto victim = env.root() / "victim";
  test::write_file(victim, "kept");
  // The names a save of this process could pick: a fixed one and the unique ones.
  const std::string pid = std::to_string(::getpid());
  std::vector<std::filesystem::path> links = {file.string() + ".tmp-" + pid};
  for (int n = 0; n < 3; ++n) links.push_back(file.string() + ".bravik-" + pid + "-" + std::to_string(n));
  for (const auto& link : links) std::filesystem::create_symlink(victim, link);

  ASSERT_TRUE(platform::enable_autostart("app.nubix.test", "Nubix", "/bin/true"));
  EXPECT_EQ(test::read_file(victim), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_NE(test::read_file(file).find("Exec=\"/bin/true\" --autostart"), std::string::npos);
  for (const auto& link : links) EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
}

TEST(Autostart, AnEntryThatCannotBeRemovedOrReadIsAnError) {
  test::TempEnv env;
  const auto file = platform::autostart_file("app.nubix.test");
  std::filesystem::create_directories(file / "inside");  // a folder where the file should be
  auto removed = platform::remove_autostart("app.nubix.test");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().ends_with("(os error 21)")) << removed.error();  // EISDIR
  EXPECT_FALSE(platform::autostart_enabled("app.nubix.test"));
  EXPECT_FALSE(platform::enable_autostart("app.nubix.test", "Nubix", "/bin/true"));
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

TEST(Autostart, RunningProgramIsThisTest) {
  auto self = platform::running_program();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "migration_unit_tests");
}

}  // namespace
