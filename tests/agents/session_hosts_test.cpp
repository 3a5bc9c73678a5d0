#include <gtest/gtest.h>
#include <unistd.h>

#include "app/agents/session_hosts.h"

namespace {

using platform::ProcessMap;

// A terminal (100) runs a shell (200) that runs the agent (300) that runs the hook (400).
ProcessMap desk() {
  return {{1, {0, "systemd"}},
          {50, {1, "gnome-shell"}},
          {100, {1, "gnome-terminal-server"}},
          {200, {100, "bash"}},
          {300, {200, "node"}},
          {400, {300, "nubix-hook"}}};
}

TEST(AncestorWalk, FollowsParentsUntilAStopOrAGap) {
  struct Case {
    const char* what;
    ProcessMap processes;
    uint32_t client;
    std::vector<uint32_t> expected;
  };
  ProcessMap cycle = {{10, {11, "a"}}, {11, {12, "b"}}, {12, {11, "c"}}};
  ProcessMap capital_stop = {{5, {6, "hook"}}, {6, {7, "bash"}}, {7, {8, "EXPLORER.EXE"}}, {8, {0, "x"}}};
  ProcessMap explorer_parent = {{5, {6, "hook"}}, {6, {0, "explorer.exe"}}};
  ProcessMap long_chain;
  for (uint32_t pid = 1000; pid < 1040; ++pid) long_chain[pid] = {pid + 1, "sh"};
  std::vector<uint32_t> sixteen;
  for (uint32_t pid = 1001; pid <= 1016; ++pid) sixteen.push_back(pid);
  const Case cases[] = {
      {"terminal chain stops below systemd", desk(), 400, {300, 200, 100}},
      {"client unknown", desk(), 999, {}},
      {"parent missing from the list", {{5, {77, "hook"}}}, 5, {}},
      {"parent id 0", {{5, {0, "hook"}}}, 5, {}},
      {"cycle stops at the repeated id", cycle, 10, {11, 12}},
      {"stop names compare lower-cased", capital_stop, 5, {6}},
      {"parent is the desktop shell", explorer_parent, 5, {}},
      {"at most sixteen ancestors", long_chain, 1000, sixteen},
  };
  for (const auto& c : cases) EXPECT_EQ(ancestor_walk(c.processes, c.client), c.expected) << c.what;
}

TEST(AncestorWalk, PicksTheNearestAncestorOwningAWindow) {
  const std::vector<uint32_t> ancestors{300, 200, 100};
  EXPECT_EQ(pick_session_host(ancestors, {{1, 100, "Terminal"}, {2, 999, "Other"}}), std::vector<uint32_t>{100});
  EXPECT_EQ(pick_session_host(ancestors, {{1, 100, "Terminal"}, {2, 300, "Editor"}}), std::vector<uint32_t>{300});
  EXPECT_TRUE(pick_session_host(ancestors, {{1, 7, "Elsewhere"}}).empty());
}

TEST(SessionHosts, StoresOncePerSessionAndForgetsAtSessionEnd) {
  clear_session_hosts();
  int snapshots = 0;
  auto snap = [&] {
    ++snapshots;
    return desk();
  };
  const WindowLister windows = [] { return std::vector<TopWindow>{{1, 100, "Terminal"}}; };
  const Json ev = {{"session_id", "abc-1"}};
  track_session_window_with(400, ev, "PreToolUse", snap, windows);
  track_session_window_with(400, ev, "PostToolUse", snap, windows);
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(lookup_session_hosts("abc-1"), std::vector<uint32_t>{100});

  track_session_window_with(400, ev, "SessionEnd", snap, windows);
  EXPECT_TRUE(lookup_session_hosts("abc-1").empty());
  track_session_window_with(400, {{"session_id", "never"}}, "SessionEnd", snap, windows);  // no entry: nothing
}

TEST(SessionHosts, RefusesBadIdsAndKeepsSixtyFour) {
  clear_session_hosts();
  auto snap = [] { return desk(); };
  const WindowLister windows = [] { return std::vector<TopWindow>{{1, 200, "shell window"}}; };
  for (const std::string& bad : {std::string("a.b"), std::string(129, 'x'), std::string()}) {
    track_session_window_with(400, {{"session_id", bad}}, "PreToolUse", snap, windows);
    EXPECT_TRUE(lookup_session_hosts(bad).empty()) << bad;
  }
  track_session_window_with(400, {{"session_id", std::string(128, 'y')}}, "PreToolUse", snap, windows);
  EXPECT_EQ(lookup_session_hosts(std::string(128, 'y')), std::vector<uint32_t>{200});

  // Not a text, unknown client, or no ancestor: nothing stored; the next event walks again.
  track_session_window_with(400, {{"session_id", 5}}, "PreToolUse", snap, windows);
  track_session_window_with(0, {{"session_id", "zero"}}, "PreToolUse", snap, windows);
  track_session_window_with(1, {{"session_id", "init"}}, "PreToolUse", snap, windows);
  EXPECT_TRUE(lookup_session_hosts("zero").empty());

  clear_session_hosts();
  for (int i = 0; i < 65; ++i)
    track_session_window_with(400, {{"session_id", "s" + std::to_string(i)}}, "PreToolUse", snap, windows);
  EXPECT_TRUE(lookup_session_hosts("s0").empty());
  EXPECT_EQ(lookup_session_hosts("s1"), std::vector<uint32_t>{200});
  EXPECT_EQ(lookup_session_hosts("s64"), std::vector<uint32_t>{200});

  // Without a window owner the session is stored with no host and not walked again.
  clear_session_hosts();
  int snapshots = 0;
  auto counting = [&] {
    ++snapshots;
    return desk();
  };
  track_session_window_with(400, {{"session_id", "bare"}}, "PreToolUse", counting, nullptr);
  track_session_window_with(400, {{"session_id", "bare"}}, "Stop", counting, nullptr);
  EXPECT_EQ(snapshots, 1);
  EXPECT_TRUE(lookup_session_hosts("bare").empty());
}

TEST(ProcessSnapshot, SeesThisProcessAndItsParent) {
  const auto processes = platform::snapshot_processes();
  auto self = processes.find(static_cast<uint32_t>(getpid()));
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->second.parent, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->second.name, "agents_unit_tests");
}

}  // namespace
