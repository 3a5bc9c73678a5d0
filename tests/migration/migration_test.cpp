// The move from the former name on private folders, with an in-memory credential store that holds
// entries of both the former and the current identifier.
#include <gtest/gtest.h>

#include <sstream>

#include "app/foundation/identity.h"
#include "app/foundation/migration.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "platform/autostart.h"
#include "platform/fake/secret_store.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using Op = platform::fake::MemoryCredentialStore::Op;

// The log's messages, without their time stamps.
std::vector<std::string> log_lines() {
  // The file is read again at each call and nothing here empties it, so the lines add up over a
  // test. That is why later checks compare counts or look at the last line.
  std::istringstream in(test::read_file(local_data_dir() / "nubix.log"));
  std::vector<std::string> lines;
  // The first 20 characters are the stamp with its separator. A line of 20 characters or fewer is
  // kept whole, so a malformed entry shows up in a failed comparison instead of turning into an
  // empty string.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}

// Every file and folder below the root (the log left out) with the files' contents.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A sorted map makes two snapshots comparable, since the order in which a directory is iterated
  // is unspecified.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel.ends_with("nubix.log")) continue;
    // Folders get an entry of their own, so that an empty folder that appears or goes makes two
    // snapshots differ.
    out[rel] = e.is_directory() ? "<dir>" : test::read_file(e.path());
  }
  return out;
}

// Gives each test its own temporary folders and an empty credential store. The store is installed
// for the whole process, so TearDown has to take it out again or the next test would begin with
// this one's entries.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(store); }
  void TearDown() override { set_credential_store(nullptr); }

  test::TempEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  // The two former folders are just named here, not created. A test that writes nothing below them
  // starts as a machine that never had the former program.
  fs::path old_roaming() const { return env.roaming() / "Bravik"; }
  fs::path old_local() const { return env.local() / "Bravik"; }
};

// Sets up one example of each case (free target, file collision, folder collision, installation
// file, status-line file, web view data), runs the move once and then checks that a second run
// leaves the same tree.
TEST_F(Migration, DataFoldersMoveWithoutReplacingAndASecondRunDoesNothing) {
  // The settings and the sounds have no counterpart in the current folder and can move. prefs.json
  // exists on both sides, with different contents to tell the two apart.
  test::write_file(old_roaming() / "settings.json", "old settings");
  test::write_file(old_roaming() / "sounds" / "ding.wav", "wav");
  test::write_file(old_roaming() / "prefs.json", "old prefs");
  test::write_file(data_dir() / "prefs.json", "new prefs");

  test::write_file(old_local() / "recap.json", "recap");
  test::write_file(old_local() / "notes" / "n1.json", "note");
  test::write_file(old_local() / "inbox" / "old.png", "old");
  // A folder collides by its own name, not by its contents: inbox exists on both sides, so old.png
  // is not merged in although no new old.png is in its way.
  test::write_file(local_data_dir() / "inbox" / "new.png", "new");
  for (const char* install : {"Uninstall.exe", "BRAVIK.LOG", "Ponte/ponte.js", "node/node"})
    test::write_file(old_local() / install, "install");
  // The saved command carries the absolute path of the former bin folder, so moving the file is
  // not enough and its text has to change as well. The padding field is there to show that other
  // values survive the rewrite.
  const std::string old_bin = (old_local() / "bin").string();
  test::write_file(old_local() / "bin" / "statusline-previous.json",
                   R"({"command":")" + old_bin + R"(/bravik-hook --statusline","padding":0})");
  // The target bin folder has to exist beforehand. Without it the status-line file would stay
  // behind, as StatusLineFileStaysWhenTheCurrentBinFolderIsMissing shows.
  fs::create_directories(local_data_dir() / "bin");
  // This folder is named after the application identifier and lies beside the former data folder,
  // not in it, so it needs a move of its own.
  test::write_file(env.local() / kFormerAppIdentifier / "EBWebView" / "state", "web");

  migrate_data_folders();

  // Moved.
  EXPECT_EQ(test::read_file(data_dir() / "settings.json"), "old settings");
  EXPECT_EQ(test::read_file(data_dir() / "sounds" / "ding.wav"), "wav");
  EXPECT_EQ(test::read_file(local_data_dir() / "recap.json"), "recap");
  EXPECT_EQ(test::read_file(local_data_dir() / "notes" / "n1.json"), "note");
  EXPECT_EQ(test::read_file(env.local() / kAppIdentifier / "EBWebView" / "state"), "web");
  EXPECT_FALSE(fs::exists(env.local() / kFormerAppIdentifier));
  EXPECT_FALSE(fs::exists(old_local() / "recap.json"));
  // Collisions: both sides stay as they were, and so does the former roaming folder.
  EXPECT_EQ(test::read_file(data_dir() / "prefs.json"), "new prefs");
  // The former roaming folder still holds this file and therefore cannot be removed, unlike in
  // FormerRoamingFolderGoesOnceEmptied.
  EXPECT_EQ(test::read_file(old_roaming() / "prefs.json"), "old prefs");
  EXPECT_TRUE(fs::exists(old_local() / "inbox" / "old.png"));
  EXPECT_FALSE(fs::exists(local_data_dir() / "inbox" / "old.png"));
  // The former installation stays where it is, in any letter case.
  for (const char* install : {"Uninstall.exe", "BRAVIK.LOG", "Ponte/ponte.js", "node/node"}) {
    EXPECT_TRUE(fs::exists(old_local() / install)) << install;
    EXPECT_FALSE(fs::exists(local_data_dir() / install)) << install;
  }
  // The status-line file came over and now names the current folder and hook program.
  EXPECT_FALSE(fs::exists(old_local() / "bin" / "statusline-previous.json"));
  // The file is parsed, not compared as text, because the rewrite may lay the JSON out
  // differently.
  const Json statusline = Json::parse(test::read_file(local_data_dir() / "bin" / "statusline-previous.json"));
  // Two parts of the command change: the folder up to bin, and bravik-hook, which becomes
  // nubix-hook. The argument after the program stays as it was.
  EXPECT_EQ(statusline["command"], (local_data_dir() / "bin").string() + "/nubix-hook --statusline");
  EXPECT_EQ(statusline["padding"], 0);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(log_lines().empty()) << log_lines().front();

  // Comparing the whole tree covers the collisions too: the entries left behind in the first run
  // must not be moved, changed or logged in the second.
  const auto before = tree(env.root());
  migrate_data_folders();
  EXPECT_EQ(tree(env.root()), before);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Migration, NothingFormerLeavesOnlyTheMarker) {
  // The snapshot is taken before both migrations, so that whatever they create shows up as an
  // extra entry in the second one.
  const auto before = tree(env.root());
  migrate_data_folders();
  migrate_credentials();
  auto after = tree(env.root());
  // erase returns the number of entries removed, so 1 proves that the marker was written even
  // though there was no credential to move.
  EXPECT_EQ(after.erase("roaming/Nubix/keys-moved-from-bravik"), 1u);
  // The folder that holds the marker is taken out as well. What then remains must equal the first
  // snapshot, so a further file or folder would fail the test.
  after.erase("roaming/Nubix");
  after.erase("local/Nubix");  // the log's folder
  EXPECT_EQ(after, before);
  EXPECT_TRUE(log_lines().empty());
}

// With no collision both entries leave the former roaming folder, and the empty folder is then
// removed.
TEST_F(Migration, FormerRoamingFolderGoesOnceEmptied) {
  test::write_file(old_roaming() / "settings.json", "s");
  test::write_file(old_roaming() / "notes" / "a.json", "a");
  migrate_data_folders();
  EXPECT_FALSE(fs::exists(old_roaming()));
  EXPECT_EQ(test::read_file(data_dir() / "notes" / "a.json"), "a");
  EXPECT_FALSE(fs::exists(old_local()));  // nothing is created for a former folder that never was
}

// The move does not create the current bin folder. The file keeps its place and the failure is
// logged, which leaves it for a later run.
TEST_F(Migration, StatusLineFileStaysWhenTheCurrentBinFolderIsMissing) {
  test::write_file(old_local() / "bin" / "statusline-previous.json", "{}");
  migrate_data_folders();
  EXPECT_TRUE(fs::exists(old_local() / "bin" / "statusline-previous.json"));
  EXPECT_FALSE(fs::exists(local_data_dir() / "bin"));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Just the beginning is compared, because the reason in the brackets comes from the failed
  // operation and its wording can differ between systems.
  EXPECT_TRUE(lines[0].starts_with("rebrand: could not move " + (old_local() / "bin" / "statusline-previous.json").string() +
                                   " to " + (local_data_dir() / "bin" / "statusline-previous.json").string() + " ("))
      << lines[0];
}

TEST_F(Migration, MoveEntryNeverReplacesAndCopiesAcrossFileSystems) {
  test::write_file(env.root() / "a" / "x", "source");
  test::write_file(env.root() / "b" / "x", "target");
  // A plain POSIX rename would silently replace an existing file, so move_entry has to refuse by
  // itself. Both files keep their contents after the refusal.
  EXPECT_FALSE(move_entry(env.root() / "a" / "x", env.root() / "b" / "x"));
  EXPECT_EQ(test::read_file(env.root() / "b" / "x"), "target");
  EXPECT_EQ(test::read_file(env.root() / "a" / "x"), "source");

  // /dev/shm is another file system here: the rename fails and the copy with removal takes over.
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  // The skip leaves the test here, after the checks on one file system have already run. The
  // status is read only once the folder is known to exist.
  if (!fs::is_directory(shm, ec) || fs::status(shm).permissions() == fs::perms::none) GTEST_SKIP() << "no /dev/shm";
  // The process id keeps test runs at the same time apart, and the removal below clears what an
  // earlier process with the same id may have left.
  const fs::path other = shm / ("nubix-move-" + std::to_string(getpid()));
  fs::remove_all(other, ec);
  test::write_file(other / "tree" / "sub" / "f.txt", "deep");
  // One link points inside the tree and one to a path that does not exist. The copy must recreate
  // links instead of following them: the first would otherwise become a regular file, and the
  // second could not be copied.
  fs::create_symlink("sub/f.txt", other / "tree" / "link");
  fs::create_symlink("/nonexistent/dir", other / "tree" / "dangling");
  const fs::path target = env.root() / "moved";
  // The checks below read the moved tree, so the test stops here if the move failed.
  ASSERT_TRUE(move_entry(other / "tree", target)) << "cross-device move";
  EXPECT_EQ(test::read_file(target / "sub" / "f.txt"), "deep");
  EXPECT_TRUE(fs::is_symlink(target / "link"));
  // The link's text is kept as written, so the relative link now resolves inside the moved tree.
  EXPECT_EQ(fs::read_symlink(target / "link"), "sub/f.txt");
  EXPECT_EQ(fs::read_symlink(target / "dangling"), "/nonexistent/dir");
  EXPECT_FALSE(fs::exists(other / "tree"));

  // A copy that fails removes what it made and leaves the source untouched.
  test::write_file(other / "bad" / "ok.txt", "ok");
  // A named pipe is neither a regular file, a folder nor a link, and makes the copy fail. ok.txt
  // may have been copied by then, so this also covers the removal of a half-made target.
  ASSERT_EQ(mkfifo((other / "bad" / "zz-fifo").c_str(), 0600), 0);
  EXPECT_FALSE(move_entry(other / "bad", env.root() / "bad"));
  EXPECT_FALSE(fs::exists(env.root() / "bad"));
  EXPECT_TRUE(fs::exists(other / "bad" / "ok.txt"));
  fs::remove_all(other, ec);
}

TEST_F(Migration, CredentialsMoveFromTheFormerIdentifierOnce) {
  // A fatal assertion needs a function that returns void, which this lambda is. If it fails, it
  // leaves the lambda and not the test.
  auto put = [&](std::string_view service, std::string_view name, std::string_view value) {
    ASSERT_TRUE(store->write(service, name, value));
  };
  put(kFormerAppIdentifier, "anthropic-api-key", "sk-old");
  put(kFormerAppIdentifier, "github-token", "ghp-old");
  put(kAppIdentifier, "github-token", "ghp-new");  // present under both: the current one wins
  put(kFormerAppIdentifier, "whatsapp-webhook-secret", "hook");
  // The migration works through a fixed table of names. An entry outside that table stays under
  // the former identifier and does not hold the marker back.
  put(kFormerAppIdentifier, "not-a-table-name", "left alone");

  migrate_credentials();

  using Entries = std::map<std::pair<std::string, std::string>, std::string>;
  const std::string now(kAppIdentifier), before(kFormerAppIdentifier);
  // The whole store is compared, so extra entries would show. The former github-token is gone
  // although its value was not copied: an entry that already exists under the current identifier
  // makes the former one redundant.
  EXPECT_EQ(store->entries(), (Entries{{{before, "not-a-table-name"}, "left alone"},
                                       {{now, "anthropic-api-key"}, "sk-old"},
                                       {{now, "github-token"}, "ghp-new"},
                                       {{now, "whatsapp-webhook-secret"}, "hook"}}));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "keys-moved-from-bravik"));
  // The marker has no contents, since its existence is all the information it carries.
  EXPECT_EQ(fs::file_size(data_dir() / "keys-moved-from-bravik"), 0u);
  EXPECT_TRUE(log_lines().empty());

  // Once the marker is there the store is not even asked, whatever reappears.
  put(kFormerAppIdentifier, "openai-api-key", "late");
  // The count is taken after the put above, so that the test's own write does not enter the
  // comparison.
  const int calls = store->calls();
  migrate_credentials();
  EXPECT_EQ(store->calls(), calls);
  // Three moved entries, the one outside the table and the late one make five. The late one was
  // not moved.
  EXPECT_EQ(store->entries().size(), 5u);
}

// Lets each of five credentials fail at a different step of the move: reading the old entry,
// reading the new one, writing it, reading it back and removing the old one. Then it repeats the
// run without faults.
TEST_F(Migration, CredentialProblemsKeepTheOldEntriesAndTheMarkerUnwritten) {
  const std::string before(kFormerAppIdentifier), now(kAppIdentifier);
  for (const char* name : {"openai-api-key", "gitea-token", "phone-link-key", "n8n-url", "vercel-token"})
    ASSERT_TRUE(store->write(before, name, std::string("v-") + name));
  // The current phone-link-key entry is read twice, before the write and after it. The flag lets
  // the first read through and makes just the second fail, which is the read-back check.
  bool written_phone_key = false;
  // A returned error makes the operation fail, and nullopt lets it go on as usual. Service and
  // name are both tested, because the same name is used under the two identifiers.
  store->set_fault([&](Op op, std::string_view service, std::string_view name) -> std::optional<platform::SecretError> {
    const platform::SecretError boom{platform::SecretError::Kind::Failure, "Platform secure storage failure: boom"};
    if (op == Op::Write && service == now && name == "openai-api-key") return boom;
    if (op == Op::Read && service == before && name == "gitea-token") return boom;
    if (op == Op::Remove && service == before && name == "n8n-url") return boom;
    // If the current entry cannot be read, it is unknown whether it holds a value. The migration
    // must not write over it and leaves the old entry in place.
    if (op == Op::Read && service == now && name == "vercel-token") return boom;
    if (op == Op::Write && service == now && name == "phone-link-key") written_phone_key = true;
    if (op == Op::Read && service == now && name == "phone-link-key" && written_phone_key) return boom;
    return std::nullopt;
  });

  migrate_credentials();

  // The lines come in the migration's own order, not in the order in which the test stored the
  // entries. One failed credential does not stop the ones after it.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "rebrand: API key not moved yet — openai-api-key: can't write the new entry "
                             "(Platform secure storage failure: boom)",
                             "rebrand: API key not moved yet — n8n-url: copied, but the old entry stays "
                             "(Platform secure storage failure: boom)",
                             "rebrand: API key not moved yet — vercel-token: can't read the new entry "
                             "(Platform secure storage failure: boom); the old one stays",
                             "rebrand: API key not moved yet — gitea-token: can't read the old entry "
                             "(Platform secure storage failure: boom)",
                             "rebrand: API key not moved yet — phone-link-key: the new entry did not read back; "
                             "the old one stays",
                         }));
  // Writing the marker now would end all later attempts, so a single failure is enough to withhold
  // it.
  EXPECT_FALSE(fs::exists(data_dir() / "keys-moved-from-bravik"));
  auto entries = store->entries();
  for (const char* name : {"openai-api-key", "gitea-token", "phone-link-key", "n8n-url", "vercel-token"})
    EXPECT_TRUE(entries.contains({before, name})) << name;
  // The copy had succeeded before the removal failed, so this value exists under both identifiers
  // for now. The brackets work on a copy of the entries, not on the store.
  EXPECT_EQ((entries[{now, "n8n-url"}]), "v-n8n-url");

  // The next start moves what is left and then writes the marker.
  store->set_fault(nullptr);
  // For n8n-url the current entry is already there from the first run, so this run just has to
  // remove the former one. The result is the same as for the four others.
  migrate_credentials();
  entries = store->entries();
  for (const char* name : {"openai-api-key", "gitea-token", "phone-link-key", "n8n-url", "vercel-token"}) {
    EXPECT_FALSE(entries.contains({before, name})) << name;
    EXPECT_EQ((entries[{now, name}]), std::string("v-") + name);
  }
  EXPECT_TRUE(fs::exists(data_dir() / "keys-moved-from-bravik"));
  // The count is still the five lines of the first run: a credential that moves without trouble
  // logs nothing.
  EXPECT_EQ(log_lines().size(), 5u);
}

TEST(RebrandText, ReplaceIgnoresAsciiCaseOnly) {
  struct Case {
    std::string text, pattern, replacement, result;
  };
  // An empty pattern would match at every position, so the text comes back unchanged. In "aaaa"
  // the search goes on behind each match, which finds "aa" at 0 and 2 and gives "bb". The two
  // accented letters differ in their bytes and are not folded, so the fourth text has no match.
  const std::vector<Case> cases = {
      {"a/BRAVIK/b/bravik/", "/bravik/", "/Nubix/", "a/Nubix/b/Nubix/"},
      {"aaaa", "aa", "b", "bb"},  // occurrences do not overlap
      {"unchanged", "", "x", "unchanged"},
      {"ÉBRAVIK", "éBravik", "x", "ÉBRAVIK"},  // only A-Z fold
      {"xBravikx", "bravik", "", "xx"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_ascii_ci(c.text, c.pattern, c.replacement), c.result) << c.text;
  // The key uses forward slashes and ends in one, so that a match must end at a folder boundary
  // and "Bravik2" is not taken for "Bravik". The letter case is kept, and a slash already at the
  // end is not doubled.
  EXPECT_EQ(folder_match_key(R"(C:\Users\user\AppData\Local\Bravik)"), "C:/Users/user/AppData/Local/Bravik/");
  EXPECT_EQ(folder_match_key("/home/u/.local/share/Bravik/"), "/home/u/.local/share/Bravik/");
}

TEST(RebrandText, JsonValuesNamingTheFormerFolderAndPrompts) {
  const std::string old_key = "C:/Users/user/AppData/Local/Bravik/", new_key = "C:/Users/user/AppData/Local/Nubix/";
  // The four commands are a backslash path in other letter case, a forward-slash path, the same
  // program in an unrelated folder, and the folder without a trailing separator. The rest checks
  // keys, whole prompts, a longer prompt and values that are no strings.
  Json doc = Json::parse(R"J({
    "hooks": [
      {"command": "C:\\Users\\user\\AppData\\Local\\BRAVIK\\bin\\bravik-hook.exe --conta a"},
      {"command": "C:/Users/user/AppData/Local/Bravik/bin/bravik-hook.exe"},
      {"command": "D:\\tools\\bin\\bravik-hook.exe"},
      {"command": "C:\\Users\\user\\AppData\\Local\\Bravik"}
    ],
    "C:/Users/user/AppData/Local/Bravik/": "key stays",
    "prompt": "Mensagem do iPhone (Bravik)",
    "longer": "Mensagem do iPhone (Bravik) e mais",
    "count": 3, "flag": true, "none": null
  })J");
  EXPECT_TRUE(json_has_old_prompts(doc));
  rebrand_json_value(doc, old_key, new_key);
  // The replacement takes over the separators of the value, so backslashes stay backslashes, and
  // the arguments behind the program are untouched.
  EXPECT_EQ(doc["hooks"][0]["command"], "C:\\Users\\user\\AppData\\Local\\Nubix\\bin\\nubix-hook.exe --conta a");
  EXPECT_EQ(doc["hooks"][1]["command"], "C:/Users/user/AppData/Local/Nubix/bin/nubix-hook.exe");
  // The program is renamed only together with the former folder, so a file of the same name
  // elsewhere keeps its name.
  EXPECT_EQ(doc["hooks"][2]["command"], "D:\\tools\\bin\\bravik-hook.exe");
  // Without a separator at the end this value does not contain the key, which ends in a slash.
  EXPECT_EQ(doc["hooks"][3]["command"], "C:\\Users\\user\\AppData\\Local\\Bravik");
  EXPECT_EQ(doc["C:/Users/user/AppData/Local/Bravik/"], "key stays");
  EXPECT_EQ(doc["prompt"], "Mensagem do iPhone (Nubix)");
  // A prompt is replaced only when the whole value matches. Text that goes on behind it may be the
  // user's own.
  EXPECT_EQ(doc["longer"], "Mensagem do iPhone (Bravik) e mais");
  EXPECT_EQ(doc["count"], 3);
  // The longer text is still in the document here, so this also shows that a value merely
  // containing an old prompt does not count.
  EXPECT_FALSE(json_has_old_prompts(doc));
  EXPECT_EQ(former_prompt_replacement("Mensagem enviada agora pelo iPhone (app Bravik):"),
            "Mensagem enviada agora pelo iPhone (app Nubix):");
  // Prompts are compared with their letter case, unlike folders.
  EXPECT_EQ(former_prompt_replacement("mensagem do iPhone (Bravik)"), std::nullopt);

  auto text = rebrand_json_text(std::string("{\"b\":1,\"a\":\"") + old_key + "x\"}", "f.json", old_key, new_key);
  ASSERT_TRUE(text);
  // The old side is the former document printed in the same layout as the new one, with the
  // members in their original order. The two texts then differ just in the changed value and the
  // final line break.
  EXPECT_EQ(text->old_side, "{\n  \"b\": 1,\n  \"a\": \"" + old_key + "x\"\n}");
  EXPECT_EQ(text->new_content, "{\n  \"b\": 1,\n  \"a\": \"" + new_key + "x\"\n}\n");
  // A file that does not exist counts as an empty object, while text that cannot be parsed gives
  // no result, so it cannot be overwritten.
  EXPECT_EQ(rebrand_json_text(std::nullopt, "f.json", old_key, new_key)->new_content, "{}\n");
  EXPECT_FALSE(rebrand_json_text(std::string("{oops"), "f.json", old_key, new_key));
}

// Adds the surroundings that migrate_old_installs asks for: the account folders, the agents and
// their reinstallation, and the program's path. Tests change the fields between runs to steer the
// answers.
class OldInstalls : public Migration {
 protected:
  // The functions capture this and read the fields when they are called, so a change made after
  // services() still takes effect. The result must not outlive the fixture.
  OldInstallServices services() {
    OldInstallServices s;
    s.claude_account_dirs = [this]() -> std::expected<std::vector<std::string>, std::string> { return accounts; };
    s.agent_hooks = [this] { return agents; };
    s.reinstall_agent_hooks = [this](const std::string& id) -> std::expected<void, std::string> {
      // The attempt is recorded before the failure is decided, so a failed reinstallation appears
      // in the list too.
      reinstalled.push_back(id);
      if (id == failing_agent) return std::unexpected("locked");
      return {};
    };
    // The space in the path checks that the start-up entry puts the program in quotes.
    s.program = "/opt/Nubix Desktop/nubix";
    return s;
  }
  std::vector<std::string> accounts = {".claude", ".claude-work", ".claude-plain"};
  std::vector<AgentHookRow> agents = {{"codex", "Codex", true}, {"gemini", "Gemini CLI", false}};
  // Empty means that no agent fails, since neither of the ids above is empty.
  std::string failing_agent;
  std::vector<std::string> reinstalled;
};

// The full path with nothing in the way: both settings files are rewritten, the agent is installed
// again, the start-up entry changes over, and the former folder can go because nothing needs it
// any more.
TEST_F(OldInstalls, ClaudeSettingsAgentsAutostartAndTheFormerFolder) {
  const std::string hook = (old_local() / "bin" / "bravik-hook").string();
  test::write_file(env.home() / ".claude" / "settings.json",
                   R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":")" + hook + R"( --conta a"}]}]}})");
  test::write_file(env.home() / ".claude-work" / "settings.json",
                   R"({"prompt":"Mensagem enviada agora pelo iPhone (app Bravik):"})");
  test::write_file(env.home() / ".claude-plain" / "settings.json", R"({"model":"opus"})");
  test::write_file(old_local() / "bin" / "bravik-hook", "elf");
  test::write_file(old_local() / "bravik.exe", "exe");
  test::write_file(old_local() / "Ponte" / "ponte.js", "js");
  const auto former_entry = platform::autostart_file(kFormerAppIdentifier);
  ASSERT_TRUE(platform::enable_autostart(kFormerAppIdentifier, "Bravik", "/opt/Bravik/bravik"));

  migrate_old_installs(services(), true);

  const Json first = Json::parse(test::read_file(env.home() / ".claude" / "settings.json"));
  EXPECT_EQ(first["hooks"]["Stop"][0]["hooks"][0]["command"], (local_data_dir() / "bin" / "nubix-hook").string() + " --conta a");
  const Json second = Json::parse(test::read_file(env.home() / ".claude-work" / "settings.json"));
  EXPECT_EQ(second["prompt"], "Mensagem enviada agora pelo iPhone (app Nubix):");
  // Compared as text on purpose: a file with nothing to change must not even be printed again in
  // another layout.
  EXPECT_EQ(test::read_file(env.home() / ".claude-plain" / "settings.json"), R"({"model":"opus"})");
  // Gemini's row has false in its last field, so its hooks are not installed again.
  EXPECT_EQ(reinstalled, std::vector<std::string>{"codex"});

  EXPECT_FALSE(fs::exists(former_entry));
  EXPECT_NE(test::read_file(platform::autostart_file(kAppIdentifier)).find("Exec=\"/opt/Nubix Desktop/nubix\" --autostart\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(old_local()));
  // The second file changed just a prompt and gets the same message as a changed hook. The
  // untouched file, the agent and the start-up entry log nothing when they succeed.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "rebrand: " + (env.home() / ".claude" / "settings.json").string() + " now runs Nubix's relay",
                             "rebrand: " + (env.home() / ".claude-work" / "settings.json").string() + " now runs Nubix's relay",
                             "rebrand: removed the old folder " + old_local().string(),
                         }));

  // A second run finds nothing to do.
  const auto before = tree(env.root());
  migrate_old_installs(services(), true);
  EXPECT_EQ(tree(env.root()), before);
  EXPECT_EQ(log_lines().size(), 3u);
}

// One sequence on the same folders: each step clears the obstacle of the one before and sets up
// another, so that a single reason at a time keeps the former folder. The log grows along, hence
// the checks of its last line.
TEST_F(OldInstalls, FormerFolderStaysWhileAnythingDependsOnItOrWasNotMoved) {
  // A Claude Code file that names the former folder but is no JSON cannot be rewritten.
  test::write_file(env.home() / ".claude" / "settings.json", "{ " + old_local().string() + "/bin/bravik-hook");
  test::write_file(old_local() / "bravik.exe", "exe");
  migrate_old_installs(services(), true);
  EXPECT_TRUE(fs::exists(old_local() / "bravik.exe"));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].starts_with("rebrand: " + (env.home() / ".claude" / "settings.json").string() +
                                         " still runs the old relay ("))
      << log_lines()[0];

  // An agent whose hooks could not be installed again keeps it too.
  fs::remove(env.home() / ".claude" / "settings.json");
  // The broken settings file was removed first, which leaves the failing agent as the one reason
  // for the folder to stay.
  failing_agent = "codex";
  migrate_old_installs(services(), true);
  EXPECT_TRUE(fs::exists(old_local() / "bravik.exe"));
  EXPECT_EQ(log_lines().back(), "rebrand: Codex's hooks could not be moved to Nubix (locked)");

  // The uninstaller keeps it, on every start.
  failing_agent.clear();
  test::write_file(old_local() / "Uninstall.exe", "u");
  migrate_old_installs(services(), true);
  EXPECT_EQ(log_lines().back(), "rebrand: Bravik is still installed in " + old_local().string() + "; its folder stays");
  EXPECT_TRUE(fs::exists(old_local() / "bravik.exe"));

  // Entries that were not moved are the user's: the installation goes, they and the folder stay.
  fs::remove(old_local() / "Uninstall.exe");
  test::write_file(old_local() / "recap.json", "old recap");
  test::write_file(local_data_dir() / "recap.json", "new recap");
  // This leaves the colliding recap.json on both sides. The next call then finds it among the
  // installation's files and must tell the two kinds apart.
  migrate_data_folders();
  migrate_old_installs(services(), true);
  EXPECT_FALSE(fs::exists(old_local() / "bravik.exe"));
  EXPECT_EQ(test::read_file(old_local() / "recap.json"), "old recap");
  EXPECT_EQ(test::read_file(local_data_dir() / "recap.json"), "new recap");
  EXPECT_EQ(log_lines().back(),
            "rebrand: the old folder " + old_local().string() + " stays for now (it still holds recap.json, which was not moved)");

  // Listing the accounts fails: nothing of the rest happens.
  fs::remove(old_local() / "recap.json");
  auto s = services();
  // Without the list of accounts it is unknown whether one of them still runs the old relay, so
  // the folder must stay although nothing else holds it.
  s.claude_account_dirs = []() -> std::expected<std::vector<std::string>, std::string> { return std::unexpected("no home"); };
  migrate_old_installs(s, true);
  EXPECT_EQ(log_lines().back(), "rebrand: can't list the Claude Code accounts (no home); the old relay stays");
  EXPECT_TRUE(fs::exists(old_local()));
  // The same state with a working list removes the folder, which proves that the failed listing
  // was the sole obstacle.
  migrate_old_installs(services(), true);
  EXPECT_FALSE(fs::exists(old_local()));
}

TEST_F(OldInstalls, OwnStartAtLoginEntryOnlyWhenTheFormerOneExistedAndTheSettingIsOn) {
  const auto own = platform::autostart_file(kAppIdentifier);
  // Without accounts and agents, what reaches the log here can only come from the start-up entries
  // or the former folder.
  accounts.clear();
  agents.clear();

  ASSERT_TRUE(platform::enable_autostart(kFormerAppIdentifier, "Bravik", "/opt/Bravik/bravik"));
  // The setting is off: the former entry goes all the same, but no entry of our own takes its
  // place.
  migrate_old_installs(services(), false);
  EXPECT_FALSE(fs::exists(platform::autostart_file(kFormerAppIdentifier)));
  EXPECT_FALSE(fs::exists(own));

  migrate_old_installs(services(), true);  // no former entry any more: nothing is created
  EXPECT_FALSE(fs::exists(own));

  // An entry of ours that the desktop switched off is switched on again.
  test::write_file(own, "[Desktop Entry]\nExec=old\nX-GNOME-Autostart-enabled=false\n");
  ASSERT_TRUE(platform::enable_autostart(kFormerAppIdentifier, "Bravik", "/opt/Bravik/bravik"));
  migrate_old_installs(services(), true);
  // The file written above said false, so true here shows that the existing entry was replaced and
  // not left alone because it was there.
  EXPECT_EQ(platform::autostart_enabled(kAppIdentifier).value(), true);
  EXPECT_TRUE(log_lines().empty());

  // A former entry that cannot be removed is logged and left.
  fs::create_directories(platform::autostart_file(kFormerAppIdentifier) / "x");
  migrate_old_installs(services(), true);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].starts_with("rebrand: the old start-up entry (Run) stays (")) << log_lines()[0];
}

}  // namespace
