// Account listing over real fixture homes, the account order, and the command lines.
#include "app/agents/claude_accounts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

// Checks which folders of a home count as Claude Code accounts and in what order, and how the
// commands written into their settings are built and quoted. Listings run over real folders, files
// and links in a temporary home; name, order and quoting rules are checked with tables of inputs
// and results. The bridge cases go through the reasons for leaving the waiter command out before
// reaching one that has it.
TEST(ClaudeAccounts, ListingKeepsOnlyAccountFoldersInAccountOrder) {
  test::TempEnv env;
  const fs::path home = env.home();
  for (const char* dir : {".claude", ".claude-chat", ".claude-10", ".claude-2", ".claude-x", ".claude-", ".Claude",
                          "elsewhere", "gone"})
    fs::create_directories(home / dir);
  // The name fits, but only a directory qualifies.
  test::write_file(home / ".claude-3", "a file, not an account");
  // A link to a folder elsewhere counts as an account under the link's own name.
  fs::create_directory_symlink(home / "elsewhere", home / ".claude-5");
  fs::create_directory_symlink(home / "gone", home / ".claude-6");
  // Removing the target leaves .claude-6 dangling. It is reported as unreadable and logged, and
  // the listing still succeeds.
  fs::remove(home / "gone");

  auto listing = list_claude_accounts(home);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->accounts, (std::vector<std::string>{".claude", ".claude-2", ".claude-5", ".claude-10", ".claude-chat"}));
  EXPECT_EQ(listing->unreadable, (std::vector<std::string>{".claude-6"}));
  EXPECT_NE(test::read_file(local_data_dir() / "nubix.log").find("Skipping account .claude-6: "), std::string::npos);
}

TEST(ClaudeAccounts, MissingHomeIsAnError) {
  test::TempEnv env;
  auto listing = list_claude_accounts(env.home() / "nope");
  ASSERT_FALSE(listing);
  // Only the start is compared, as the rest is the system's error text.
  EXPECT_EQ(listing.error().rfind("Can't list the Claude Code accounts in " + (env.home() / "nope").string() + ": ", 0), 0u);
}

TEST(ClaudeAccounts, NameRuleAndOrder) {
  struct Name {
    const char* name;
    bool account;
  };
  // Leading zeros are accepted, as in .claude-007; the suffix has to be all digits or exactly
  // "chat".
  for (const Name& n : {Name{".claude", true}, {".claude-chat", true}, {".claude-2", true}, {".claude-007", true},
                        {".claude-", false}, {".Claude", false}, {".claude-x", false}, {".claude-2a", false},
                        {".claude-chat2", false}, {"claude", false}})
    EXPECT_EQ(is_account_folder_name(n.name), n.account) << n.name;

  std::vector<std::string> names = {".claude-chat", ".claude-10", ".claude-2", ".claude", ".claude-02", ".claude-002"};
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return compare_account_dirs(a, b) < 0; });
  // Numbers compare by value, so 2 comes before 10. Equal values are told apart by their zeros,
  // 002 before 02 before 2, so differently named folders don't tie.
  EXPECT_EQ(names, (std::vector<std::string>{".claude", ".claude-002", ".claude-02", ".claude-2", ".claude-10",
                                             ".claude-chat"}));
  EXPECT_EQ(compare_account_dirs(".claude-3", ".claude-3"), std::strong_ordering::equal);
}

TEST(ClaudeAccounts, HookPathAndQuoting) {
  test::TempEnv env;
  const std::string hook = (env.local() / "Nubix" / "bin" / "nubix-hook").string();
  EXPECT_EQ(hook_exe_path().string(), hook);
  EXPECT_EQ(hook_program_command(), "\"" + hook + "\"");
  EXPECT_EQ(hook_command_line("--statusline"), "\"" + hook + "\" --statusline");
  // "/" is outside the characters cmd takes bare.
  EXPECT_EQ(quote_hook_command(ShellStyle::cmd, "--agent cursor"), "\"" + hook + "\" --agent cursor");

  struct Case {
    ShellStyle style;
    const char* path;
    const char* quoted;
  };
  // cmd takes a plain path bare and puts others in double quotes. PowerShell needs the & operator
  // to run a quoted string, and doubles a single quote inside it.
  for (const Case& c : {
           Case{ShellStyle::cmd, "C:\\Users\\me\\AppData\\Local\\Nubix\\bin\\nubix-hook.exe",
                "C:\\Users\\me\\AppData\\Local\\Nubix\\bin\\nubix-hook.exe"},
           Case{ShellStyle::cmd, "C:\\Users\\it's me\\nubix-hook.exe", "\"C:\\Users\\it's me\\nubix-hook.exe\""},
           Case{ShellStyle::powershell, "C:\\Users\\it's me\\nubix-hook.exe", "& 'C:\\Users\\it''s me\\nubix-hook.exe'"},
           Case{ShellStyle::bash, "/home/me/bin/nubix-hook", "\"/home/me/bin/nubix-hook\""},
           // Everything bash expands inside double quotes is escaped.
           Case{ShellStyle::bash, "/home/a$b`c\"d\\e/nubix-hook", "\"/home/a\\$b\\`c\\\"d\\\\e/nubix-hook\""},
       })
    EXPECT_EQ(quote_path(c.style, c.path), c.quoted) << c.path;
}

TEST(ClaudeAccounts, WindowsPathForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"\\\\?\\UNC\\server\\share\\node.exe", "//server/share/node.exe"},
                        Case{"\\\\?\\C:\\Program Files\\node.exe", "C:/Program Files/node.exe"},
                        Case{"C:\\x\\y", "C:/x/y"}, Case{"/usr/bin/node", "/usr/bin/node"}})
    EXPECT_EQ(windows_path_forward(c.in), c.out) << c.in;
}

TEST(ClaudeAccounts, BridgeCommandAndItsReasons) {
  test::TempEnv env;
  const fs::path bridge = env.root() / "bridge";
  fs::create_directories(bridge / "hook.js");  // a folder where the script should be
  HookCommands folder_script = hook_commands_with(bridge, std::nullopt);
  // Node is missing as well, but the script is checked first and gives the reason.
  EXPECT_EQ(folder_script.error, "Bridge disabled: " + (bridge / "hook.js").string() + " is not a file.");
  EXPECT_FALSE(folder_script.waiter);

  fs::remove(bridge / "hook.js");
  test::write_file(bridge / "hook.js", "//");
  EXPECT_EQ(hook_commands_with(bridge, std::nullopt).error, "Bridge disabled: node was not found on PATH.");
  const fs::path missing = env.root() / "no-node";
  EXPECT_EQ(hook_commands_with(bridge, missing).error,
            "Bridge disabled: can't open Node at " + missing.string() + " (No such file or directory).");

  // The $ in the folder name makes the escaping visible in the finished command.
  const fs::path node = env.root() / "n$de" / "node";
  test::write_file(node, "#!/bin/sh\n");
  HookCommands on = hook_commands_with(bridge, node);
  EXPECT_FALSE(on.error);
  ASSERT_TRUE(on.waiter);
  // The command holds resolved paths, so the expected text needs the canonical root in case the
  // temporary directory is reached through a link.
  const std::string root = fs::canonical(env.root()).string();
  EXPECT_EQ(*on.waiter, "\"" + root + "/n\\$de/node\" \"" + root + "/bridge/hook.js\" EsperarRecado");
  EXPECT_EQ(on.relay, hook_program_command());

  // Without a bridge folder there is neither a waiter nor an error, even though a node path is
  // given: an unused bridge isn't a failure.
  EXPECT_EQ(hook_commands_with(std::nullopt, node), HookCommands{.relay = hook_program_command()});
}
