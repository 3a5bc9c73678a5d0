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

// The chain reader over a made-up process list: what platform::process_chain reads of the real one.
struct Chains {
  ProcessMap world;
  std::vector<uint32_t> asked;
  ProcessMap operator()(uint32_t pid) {
    asked.push_back(pid);
    ProcessMap chain;
    for (auto it = world.find(pid); it != world.end() && !chain.contains(it->first); it = world.find(it->second.parent))
      chain.insert(*it);
    return chain;
  }
};
// Holds a Chains by reference so a test can read what was asked.
ProcessChainReader reader(Chains& chains) {
  return [&chains](uint32_t pid) { return chains(pid); };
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
  Chains chains{desk()};
  const auto snap = reader(chains);
  const WindowLister windows = [] { return std::vector<TopWindow>{{1, 100, "Terminal"}}; };
  const Json ev = {{"session_id", "abc-1"}};
  track_session_window_with(400, ev, "PreToolUse", snap, windows);
  track_session_window_with(400, ev, "PostToolUse", snap, windows);
  EXPECT_EQ(chains.asked, std::vector<uint32_t>{400});
  EXPECT_EQ(lookup_session_hosts("abc-1"), std::vector<uint32_t>{100});

  track_session_window_with(400, ev, "SessionEnd", snap, windows);
  EXPECT_TRUE(lookup_session_hosts("abc-1").empty());
  track_session_window_with(400, {{"session_id", "never"}}, "SessionEnd", snap, windows);  // no entry: nothing
}

TEST(SessionHosts, RefusesBadIdsAndKeepsSixtyFour) {
  clear_session_hosts();
  Chains chains{desk()};
  const auto snap = reader(chains);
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
  chains.asked.clear();
  track_session_window_with(400, {{"session_id", "bare"}}, "PreToolUse", snap, nullptr);
  track_session_window_with(400, {{"session_id", "bare"}}, "Stop", snap, nullptr);
  EXPECT_EQ(chains.asked, std::vector<uint32_t>{400});
  EXPECT_TRUE(lookup_session_hosts("bare").empty());
}

// By the time a hook's event is handled the hook has usually exited (it writes its line and goes):
// the walk then starts at the parent the hook named in its line, when the hook's ids are ours (the
// id it names for itself is the one the socket gave).
TEST(SessionHosts, AHookThatHasGoneIsFoundThroughTheParentItNamed) {
  struct Case {
    const char* what;
    ProcessMap world;
    Json event;
    std::vector<uint32_t> hosts;  // stored for the session
    bool stored;
    std::vector<uint32_t> asked;  // the chains read for the first event
  };
  ProcessMap gone = desk();
  gone.erase(400);
  ProcessMap reused = gone;
  reused[400] = {50, "cron"};  // the hook's id went to another process meanwhile
  ProcessMap nobody = gone;
  nobody.erase(300);
  const Json named = {{"session_id", "s"}, {"nubix_parent_pid", 300}, {"nubix_pid", 400}};
  // A hook in a sandbox's pid namespace numbers itself and its parent as that namespace does.
  const Json sandboxed = {{"session_id", "s"}, {"nubix_parent_pid", 2}, {"nubix_pid", 3}};
  const Case cases[] = {
      {"hook gone, its parent named", gone, named, {100}, true, {400, 300}},
      {"hook's id taken by another process", reused, named, {100}, true, {400, 300}},
      {"hook still running: its own chain", desk(), named, {100}, true, {400}},
      {"hook gone, no parent named", gone, {{"session_id", "s"}}, {}, false, {400}},
      {"hook and its parent gone", nobody, named, {}, false, {400, 300}},
      {"a parent that is no process id", gone, {{"session_id", "s"}, {"nubix_parent_pid", -3}}, {}, false, {400}},
      {"a parent given as text", gone, {{"session_id", "s"}, {"nubix_parent_pid", "300"}, {"nubix_pid", 400}}, {}, false, {400}},
      {"hook in a pid namespace, still running: its own chain", desk(), sandboxed, {100}, true, {400}},
      {"hook in a pid namespace, gone: nothing", gone, sandboxed, {}, false, {400}},
      {"a parent named without the hook's own id", gone, {{"session_id", "s"}, {"nubix_parent_pid", 300}}, {}, false, {400}},
  };
  const WindowLister windows = [] { return std::vector<TopWindow>{{1, 100, "Terminal"}}; };
  for (const auto& c : cases) {
    clear_session_hosts();
    Chains chains{c.world};
    const auto read = reader(chains);
    track_session_window_with(400, c.event, "PreToolUse", read, windows);
    EXPECT_EQ(chains.asked, c.asked) << c.what;
    EXPECT_EQ(lookup_session_hosts("s"), c.hosts) << c.what;
    // A stored session costs its later events no look-up; one not found costs each the same short one.
    chains.asked.clear();
    track_session_window_with(400, c.event, "PostToolUse", read, windows);
    EXPECT_EQ(chains.asked, c.stored ? std::vector<uint32_t>{} : c.asked) << c.what;
  }
}

TEST(ProcessChain, ReadsThisProcessAndItsAncestorsOnly) {
  const auto self = static_cast<uint32_t>(getpid());
  const auto chain = platform::process_chain(self, 17);
  ASSERT_TRUE(chain.contains(self));
  EXPECT_EQ(chain.at(self).parent, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(chain.at(self).name, "agents_unit_tests");
  EXPECT_EQ(platform::parent_process_id(), static_cast<uint32_t>(getppid()));
  // One unbroken line up from this process, and nothing else.
  size_t on_line = 0;
  for (auto it = chain.find(self); it != chain.end() && on_line <= chain.size(); it = chain.find(it->second.parent))
    ++on_line;
  EXPECT_EQ(on_line, chain.size());
  // The walk from this process sees the same ancestors in the chain as in the whole list.
  EXPECT_EQ(ancestor_walk(chain, self), ancestor_walk(platform::snapshot_processes(), self));
  const auto one = platform::process_chain(self, 1);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains(self));
  EXPECT_TRUE(platform::process_chain(0, 17).empty());
  EXPECT_TRUE(platform::process_chain(UINT32_MAX - 1, 17).empty());  // no such process
}

TEST(ProcessSnapshot, SeesThisProcessAndItsParent) {
  const auto processes = platform::snapshot_processes();
  auto self = processes.find(static_cast<uint32_t>(getpid()));
  ASSERT_NE(self, processes.end());
  EXPECT_EQ(self->second.parent, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->second.name, "agents_unit_tests");
}

}  // namespace
