#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

#include "app/foundation/paths.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

// Names in the product folder other than settings.json itself.
std::vector<std::string> siblings() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir(), ec))
    if (e.path().filename() != "settings.json") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string pretty(const Settings& s) { return settings_pretty_text(s).value(); }

std::string stamp_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST(SettingsFile, MissingEmptyAndBlankFilesGiveDefaultsSilently) {
  for (const char* content : {"", "\xEF\xBB\xBF", " \t\r\n", "\xEF\xBB\xBF\n\n"}) {
    test::TempEnv env;
    test::write_file(settings_path(), content);
    EXPECT_EQ(load_settings_file(), default_settings());
    EXPECT_EQ(log_text(), "");
    EXPECT_TRUE(siblings().empty());
    EXPECT_EQ(test::read_file(settings_path()), content);  // left as it is until the next save
  }
  test::TempEnv env;
  EXPECT_EQ(load_settings_file(), default_settings());
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(log_text(), "");
}

// Valid JSON the program cannot take as it stands: too large, too deep, too many members.
std::vector<std::string> unusable_json() {
  std::string many = "{";
  for (int i = 0; i < 5'000; ++i) many += "\"extra" + std::to_string(i) + "\":1,";
  many += "\"side\":\"left\"}";
  return {
      R"({"side":"left","pad":")" + std::string(9 * 1024 * 1024, 'x') + "\"}",
      R"({"side":"left","deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
      many,
  };
}

TEST(SettingsFile, UnusableFileIsKeptOnceThenReplacedByTheNextSave) {
  std::vector<std::string> contents = {std::string("[true]"), std::string("\xEF\xBB\xBF{\"soundEnabled\": fa"),
                                       std::string("\"text\""), std::string("null")};
  for (auto& content : unusable_json()) contents.push_back(std::move(content));
  for (const std::string& content : contents) {
    test::TempEnv env;
    test::write_file(settings_path(), content);
    EXPECT_EQ(load_settings_file(), default_settings());
    auto kept = siblings();
    ASSERT_EQ(kept.size(), 1u) << content.substr(0, 80);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(settings\.json\.corrupt-\d{8}-\d{6})"))) << kept[0];
    EXPECT_EQ(test::read_file(data_dir() / kept[0]), content);  // exact bytes, BOM included
    EXPECT_NE(log_text().find(settings_path().string() + " is not usable — kept as " +
                              (data_dir() / kept[0]).string() + ", using the defaults"),
              std::string::npos)
        << log_text();

    // A second start with the same file finds the identical copy.
    EXPECT_EQ(load_settings_file(), default_settings());
    EXPECT_EQ(siblings(), kept);

    // Not marked: the next save replaces the file.
    Settings s;
    s.side = "left";
    ASSERT_TRUE(save_settings_file(s).has_value());
    EXPECT_EQ(test::read_file(settings_path()), pretty(s));
    EXPECT_EQ(siblings(), kept);
  }
}

TEST(SettingsFile, UnusableFileThatCannotBeCopiedIsMarkedAndProtected) {
  test::TempEnv env;
  test::write_file(settings_path(), "not json");
  // A copy cannot be made while the folder refuses new entries; root ignores modes, so a full
  // set of names for this second and the next stands in for it.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t : {now, now + 1}) {
    const std::string base = "settings.json.corrupt-" + stamp_at(t);
    test::write_file(data_dir() / base, "x");
    for (int n = 1; n <= 99; ++n) test::write_file(data_dir() / (base + "-" + std::to_string(n)), "x");
  }
  EXPECT_EQ(load_settings_file(), default_settings());
  EXPECT_NE(log_text().find(" is not usable and could not be copied: too many copies named settings.json.corrupt-"),
            std::string::npos)
      << log_text();
  // The stamped names are free again; the marked file is kept as "unread" before it is replaced.
  for (const auto& name : siblings()) fs::remove(data_dir() / name);
  ASSERT_TRUE(save_settings_file(default_settings()).has_value());
  auto kept = siblings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("settings.json.unread-")) << kept[0];
  EXPECT_EQ(test::read_file(data_dir() / kept[0]), "not json");
  EXPECT_EQ(test::read_file(settings_path()), pretty(default_settings()));
}

TEST(SettingsFile, UnreadableFileIsNeverOverwrittenUntilItCanBeKept) {
  test::TempEnv env;
  fs::create_directories(settings_path() / "inside");  // a folder in the file's place
  EXPECT_EQ(load_settings_file(), default_settings());
  EXPECT_NE(log_text().find("can't read " + settings_path().string() + ": "), std::string::npos);
  EXPECT_NE(log_text().find(" — using the defaults"), std::string::npos);

  auto refused = save_settings_file(default_settings());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(settings_path().string() + " still can't be read, so it is left as it is: "))
      << refused.error();
  EXPECT_TRUE(fs::is_directory(settings_path() / "inside"));

  // Readable again: the first save keeps an "unread" copy, then writes the file.
  fs::remove_all(settings_path());
  test::write_file(settings_path(), "{\"side\": \"left\"}");
  Settings s;
  s.sideX = 12;
  ASSERT_TRUE(save_settings_file(s).has_value());
  auto kept = siblings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(settings\.json\.unread-\d{8}-\d{6})"))) << kept[0];
  EXPECT_EQ(test::read_file(data_dir() / kept[0]), "{\"side\": \"left\"}");
  EXPECT_NE(log_text().find(settings_path().string() + " was never loaded — kept as " + (data_dir() / kept[0]).string()),
            std::string::npos);
  EXPECT_EQ(test::read_file(settings_path()), pretty(s));

  // The mark is gone: the next save keeps no further copy.
  ASSERT_TRUE(save_settings_file(default_settings()).has_value());
  EXPECT_EQ(siblings().size(), 1u);
}

// A FIFO (which would hold the start for good) and a link to /dev/zero (read without end) are
// unreadable files: the start goes on with the defaults at once and no save replaces them. 2 GB of
// holes (once read whole) are moved aside unread, and the next save goes on.
TEST(SettingsFile, AFileThatIsNoFileIsUnreadableAndOneFarTooLargeIsSetAside) {
  for (const std::string kind : {"fifo", "zero"}) {
    test::TempEnv env;
    fs::create_directories(data_dir());
    if (kind == "fifo")
      ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/zero", settings_path());
    EXPECT_EQ(load_settings_file(), default_settings()) << kind;
    EXPECT_NE(log_text().find("can't read " + settings_path().string() + ": not a usable file — using the defaults"),
              std::string::npos)
        << kind << ": " << log_text();
    auto refused = save_settings_file(default_settings());
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error(),
              settings_path().string() + " still can't be read, so it is left as it is: not a usable file");
    EXPECT_EQ(fs::symlink_status(settings_path()).type(), kind == "fifo" ? fs::file_type::fifo : fs::file_type::symlink);
    EXPECT_TRUE(siblings().empty()) << kind;
  }
  test::TempEnv env;
  test::write_file(settings_path(), "{}");
  fs::resize_file(settings_path(), 2ull << 30);
  EXPECT_EQ(load_settings_file(), default_settings());
  const auto kept = siblings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(settings\.json\.corrupt-\d{8}-\d{6})"))) << kept[0];
  EXPECT_EQ(fs::file_size(data_dir() / kept[0]), 2ull << 30);
  EXPECT_NE(log_text().find(settings_path().string() + " is not usable — kept as " + (data_dir() / kept[0]).string()),
            std::string::npos)
      << log_text();
  ASSERT_TRUE(save_settings_file(default_settings()));
  EXPECT_EQ(test::read_file(settings_path()), pretty(default_settings()));
}

TEST(SettingsFile, UnreadableFileThatDisappearsClearsTheMark) {
  test::TempEnv env;
  fs::create_directories(settings_path());
  load_settings_file();
  fs::remove(settings_path());
  ASSERT_TRUE(save_settings_file(default_settings()).has_value());
  EXPECT_TRUE(siblings().empty());
  EXPECT_EQ(test::read_file(settings_path()), pretty(default_settings()));
}

TEST(SettingsFile, PartlyValidFileKeepsItsGoodMembers) {
  test::TempEnv env;
  test::write_file(settings_path(),
                   R"({"soundVolume": "loud", "side": "left", "extra": 1, "shortcuts": {"a": 3}, "sideY": 90})");
  Settings expected;
  expected.side = "left";
  expected.sideY = 90;
  EXPECT_EQ(load_settings_file(), expected);
  const std::string log = log_text();
  EXPECT_NE(log.find("settings.json: soundVolume is not usable — its default is used instead"), std::string::npos);
  EXPECT_NE(log.find("settings.json: shortcuts is not usable — its default is used instead"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_TRUE(siblings().empty());

  // Unknown keys alone do not make a file partly valid: no log line.
  test::TempEnv clean;
  test::write_file(settings_path(), R"({"side": "right", "fromTheFuture": {"x": [1]}})");
  EXPECT_EQ(load_settings_file().side, "right");
  EXPECT_EQ(log_text(), "");
}

TEST(SettingsFile, KeptCopiesReuseIdenticalBytesAndNumberTakenNames) {
  // Two different copies within one second: the second gets "-1". Retried when the clock ticks
  // between the two calls.
  for (int attempt = 0; attempt < 5; ++attempt) {
    test::TempEnv env;
    const fs::path file = env.root() / "f" / "recap.json";
    fs::create_directories(file.parent_path());
    auto first = keep_file_copy(file, "corrupt", "one");
    auto second = keep_file_copy(file, "corrupt", "two");
    auto again = keep_file_copy(file, "corrupt", "one");
    ASSERT_TRUE(first && second && again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(test::read_file(*second), "two");
    const std::string a = first->filename().string(), b = second->filename().string();
    ASSERT_TRUE(std::regex_match(a, std::regex(R"(recap\.json\.corrupt-\d{8}-\d{6})"))) << a;
    if (b.substr(0, a.size()) != a) continue;
    EXPECT_EQ(b, a + "-1");
    return;
  }
  FAIL() << "the clock ticked at every attempt";
}

TEST(SettingsFile, SaveReplacesAtomicallyAndLeavesNoTemporary) {
  test::TempEnv env;
  const fs::path temp = settings_path().string() + ".bravik-" + std::to_string(getpid()) + "-0";
  Settings first;
  first.model = "first";
  ASSERT_TRUE(save_settings_file(first).has_value());
  EXPECT_EQ(test::read_file(settings_path()), pretty(first));
  EXPECT_TRUE(siblings().empty());

  // Write failure (the file-size limit stands in for a full disk): the old file stays whole.
  Settings second;
  second.model = std::string(4096, 'x');
  {
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    auto failed = save_settings_file(second);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find(temp.string()), std::string::npos) << failed.error();
  }
  EXPECT_EQ(test::read_file(settings_path()), pretty(first));
  EXPECT_FALSE(fs::exists(temp));

  // Move failure (a non-empty folder where settings.json goes): the temporary is removed.
  fs::remove(settings_path());
  test::write_file(settings_path() / "x", "");
  auto failed = save_settings_file(first);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_directory(settings_path()));

  // No product folder can be made: an error, nothing written.
  test::TempEnv blocked;
  test::write_file(data_dir(), "a file where the folder goes");
  EXPECT_FALSE(save_settings_file(first).has_value());
}

// Links planted at the temporary names a save could take (this process's pattern, and the older
// fixed one) are never written through; the file and its folder are the user's alone.
TEST(SettingsFile, SaveNeverWritesThroughALinkAndIsTheUsersAlone) {
  test::TempEnv env;
  const fs::path victim = env.root() / "victim.txt";
  test::write_file(victim, "precious");
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0755);
  const std::string stem = settings_path().string() + ".bravik-" + std::to_string(getpid());
  const std::vector<fs::path> links{stem, stem + "-0", stem + "-1"};
  for (const fs::path& link : links) fs::create_symlink(victim, link);
  Settings saved;
  saved.model = "mine";
  ASSERT_TRUE(save_settings_file(saved).has_value());
  EXPECT_EQ(test::read_file(victim), "precious");
  ASSERT_EQ(fs::symlink_status(settings_path()).type(), fs::file_type::regular);
  EXPECT_EQ(test::read_file(settings_path()), pretty(saved));
  EXPECT_EQ(fs::status(settings_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const fs::path& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
}

TEST(SettingsFile, SavedFileLoadsBackToTheSameRecord) {
  test::TempEnv env;
  Settings s;
  s.shortcuts["dictate"] = Binding{"Ctrl+Space", true};
  s.desktopMochi = {true, DesktopSpot{3, 4, "layer"}};
  s.hooksNewAccounts = false;
  ASSERT_TRUE(save_settings_file(s).has_value());
  EXPECT_EQ(load_settings_file(), s);
  EXPECT_EQ(log_text(), "");
}

}  // namespace

namespace {

TEST(SettingsFile, AnOlderRevisionNeverReplacesANewerOne) {
  test::TempEnv env;
  Settings newer, older;
  newer.model = "newer";
  older.model = "older";
  ASSERT_TRUE(save_settings_revision(newer, 1'000'002).has_value());
  ASSERT_TRUE(save_settings_revision(older, 1'000'001).has_value());  // arrives late: skipped
  EXPECT_EQ(load_settings_file().model, "newer");
  older.model = "newest";
  ASSERT_TRUE(save_settings_revision(older, 1'000'003).has_value());
  EXPECT_EQ(load_settings_file().model, "newest");

  // In another product folder the count starts afresh.
  test::TempEnv other;
  ASSERT_TRUE(save_settings_revision(newer, 5).has_value());
  EXPECT_EQ(load_settings_file().model, "newer");
}

}  // namespace
