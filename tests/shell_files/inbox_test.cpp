/*
 * Exercises the path a dropped file takes into the inbox, then the inbox's age-based cleanup and
 * the limit on webview reloads. A drop is first remembered with a time, and ingesting the same
 * path then uses up that record, copies the file under a free name and returns a JSON reply or an
 * error text. Times are mostly passed in as offsets from a fixed start, so age limits are checked
 * without sleeping. The drop list behind recent_drops() and the event emitter are shared beyond a
 * single test, unlike the list held by the rig.
 */
#include <gtest/gtest.h>

#include "app/shell/file_drops.h"
#include "app/foundation/events.h"
#include "app/foundation/paths.h"
#include "app/shell/inbox.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drops are stamped with t0, so a test sets a drop's age purely by the time it hands to
// ingest_file.
struct InboxRig {
  test::TempEnv env;
  RecentDrops drops;
  SteadyTime t0 = std::chrono::steady_clock::now();
  fs::path drop(const std::string& rel, const std::string& content) {
    const fs::path p = env.home() / rel;
    test::write_file(p, content);
    drops.remember({p.string()}, t0);
    return p;
  }
};

TEST(IngestFile, CopiesWithNumberedNamesAndKeepsTheOwnName) {
  InboxRig rig;
  struct Case {
    std::string rel, expect_copy;
  };
  // Row order matters because all rows fill the same inbox: the second report.pdf becomes "report
  // (2).pdf" only because the first is already there. The number goes before the last extension
  // alone, and at the end when there is none, as with .env.
  const Case cases[] = {{"a/report.pdf", "report.pdf"},         {"b/report.pdf", "report (2).pdf"},
                        {"c/report.pdf", "report (3).pdf"},     {"a/archive.tar.gz", "archive.tar.gz"},
                        {"b/archive.tar.gz", "archive.tar (2).gz"}, {"a/.env", ".env"},
                        {"b/.env", ".env (2)"},                 {"a/noext", "noext"},
                        {"b/noext", "noext (2)"}};
  for (const auto& c : cases) {
    const fs::path p = rig.drop(c.rel, "content of " + c.rel);
    auto reply = ingest_file(p.string(), rig.drops, rig.t0 + 5s);
    ASSERT_TRUE(reply) << c.rel << ": " << reply.error();
    // The reply keeps the source's own name even when the copy is numbered; only the path shows
    // the number.
    EXPECT_EQ((*reply)["name"], p.filename().string()) << c.rel;
    EXPECT_EQ((*reply)["path"], (inbox_dir() / c.expect_copy).string()) << c.rel;
    EXPECT_EQ((*reply)["size"], fs::file_size(p)) << c.rel;
    EXPECT_EQ(test::read_file(inbox_dir() / c.expect_copy), "content of " + c.rel);
    EXPECT_EQ(reply->begin().key(), "name");
  }
}

TEST(IngestFile, OnlyRecentExactDropsAndOnlyOnce) {
  InboxRig rig;
  const fs::path p = rig.drop("x/Notes.txt", "n");
  const std::string refused = "Only files dropped on the island can be added.";
  // Paths are matched as exact text, so a change of case or a doubled slash is refused. Neither
  // failed try may consume the drop, since the correct path still succeeds below.
  EXPECT_EQ(ingest_file((rig.env.home() / "x/notes.txt").string(), rig.drops, rig.t0).error(), refused);
  EXPECT_EQ(ingest_file((rig.env.home() / "x//Notes.txt").string(), rig.drops, rig.t0).error(), refused);
  EXPECT_TRUE(ingest_file(p.string(), rig.drops, rig.t0 + 119s));
  EXPECT_EQ(ingest_file(p.string(), rig.drops, rig.t0 + 119s).error(), refused);  // used up

  // Remembered again because the earlier success consumed it; otherwise the refusal would not
  // prove the age limit. 119 seconds passes and 120 does not.
  rig.drops.remember({p.string()}, rig.t0);
  EXPECT_EQ(ingest_file(p.string(), rig.drops, rig.t0 + 120s).error(), refused);  // too old

  const fs::path folder = rig.env.home() / "a-folder";
  fs::create_directories(folder);
  rig.drops.remember({folder.string()}, rig.t0);
  EXPECT_EQ(ingest_file(folder.string(), rig.drops, rig.t0).error(), "Folders can't be dropped yet.");
  EXPECT_EQ(ingest_file(folder.string(), rig.drops, rig.t0).error(), refused);  // the drop was used up

  const fs::path gone = rig.drop("gone.txt", "g");
  fs::remove(gone);
  const auto err = ingest_file(gone.string(), rig.drops, rig.t0).error();
  // Only the start is compared, leaving the reason after the colon open.
  EXPECT_TRUE(err.starts_with("Cannot read " + gone.string() + ": ")) << err;
}

TEST(RecentDrops, KeepsTheLastSixtyFourAndAnnouncesEveryPath) {
  test::TempEnv env;
  auto emitter = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(emitter);
  std::vector<std::string> paths;
  for (int i = 0; i < 70; ++i) paths.push_back("/tmp/f" + std::to_string(i));
  const size_t before = recent_drops().size();
  announce_island_drop(paths);
  EXPECT_EQ(recent_drops().size(), 64u);
  EXPECT_GE(before + 70, 64u);
  const auto events = emitter->named("file-drag");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "island");
  EXPECT_EQ(events[0].payload["type"], "drop");
  // The event carries all 70 paths, although the list keeps just 64 of them.
  EXPECT_EQ(events[0].payload["paths"].size(), 70u);
  // "paths" sorts before "type", so this fails if the payload orders its keys alphabetically.
  EXPECT_EQ(events[0].payload.begin().key(), "type");
  // Adding 70 paths to 64 places pushes out the oldest six, f0 to f5, which makes f6 the oldest
  // survivor.
  EXPECT_FALSE(recent_drops().take("/tmp/f5", std::chrono::steady_clock::now()));
  EXPECT_TRUE(recent_drops().take("/tmp/f6", std::chrono::steady_clock::now()));
  // The emitter is global, so it is cleared to keep later tests from reporting to this one.
  set_event_emitter(nullptr);
}

TEST(PruneInbox, DeletesOnlyFilesOlderThanSevenDays) {
  test::TempEnv env;
  const fs::path dir = env.root() / "inbox";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool kept;
  };
  // Age is subtracted from now, so -24h gives a write time one day ahead.
  const Case cases[] = {{"eight-days", 24h * 8, false}, {"six-days", 24h * 6, true}, {"future", -24h, true}};
  for (const auto& c : cases) {
    test::write_file(dir / c.name, "x");
    fs::last_write_time(dir / c.name, now - c.age);
  }
  fs::create_directories(dir / "old-folder");
  // Well past seven days, so the folder's survival shows that age alone does not remove it.
  fs::last_write_time(dir / "old-folder", now - 24h * 30);
  prune_inbox(dir, now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(dir / "old-folder"));
  prune_inbox(env.root() / "missing", now);  // nothing to list: no error
}

TEST(CrashWatch, ReloadsAtMostOncePerMinute) {
  test::TempEnv env;
  CrashWatch watch("island");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.on_process_ended(t0));
  EXPECT_FALSE(watch.on_process_ended(t0 + 30s));
  // This is 70 seconds after the granted reload but only 40 after the refused one, so a refusal
  // does not restart the minute. The next call comes 30 seconds after this grant and is refused.
  EXPECT_TRUE(watch.on_process_ended(t0 + 70s));
  EXPECT_FALSE(watch.on_process_ended(t0 + 100s));
  int reloads = 0;
  reload_webview("island", "page process ended", [&] { ++reloads; });
  watch.on_unresponsive();
  EXPECT_EQ(reloads, 1);
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_NE(log.find("webview island: page process ended; reloading the page"), std::string::npos);
  EXPECT_NE(log.find("webview island: page process ended again within a minute; left blank"), std::string::npos);
  EXPECT_NE(log.find("webview island: page not answering"), std::string::npos);
}

}  // namespace
