// The editor connector: the SemVer reader, the listing of a fake `code` tool that records its
// arguments, and the whole check, install and start-up thread in a copy of this test binary with a
// fake connector package beside it (the shipped files are found next to the running program).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/bridge/connector.h"
#include "app/bridge/semver.h"
#include "app/foundation/events.h"
#include "platform/process.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// A `code` stand-in: appends its arguments to argv.log, prints the file "listing" for a listing,
// and for an install copies "after-install" over "listing" and exits with "install-exit" (0).
void write_fake_code(const fs::path& dir) {
  // The raw string needs the SH delimiter because the script itself contains a closing parenthesis
  // followed by a quote. Each call adds one line to argv.log. Files beside the script steer it:
  // list-exit makes the listing fail with that code, install-exit sets the code of an install, and
  // where they are absent the call succeeds.
  test::write_file(dir / "code", R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/argv.log"
case "$1" in
  --list-extensions) [ -f "$d/list-exit" ] && { echo "listing broke" >&2; exit "$(cat "$d/list-exit")"; }
                     cat "$d/listing" 2>/dev/null ;;
  --install-extension) [ -f "$d/after-install" ] && cp "$d/after-install" "$d/listing"
                       exit "$(cat "$d/install-exit" 2>/dev/null || echo 0)" ;;
esac
)SH");
  ::chmod((dir / "code").c_str(), 0755);
}

// Puts another extension first, so the reader has to search the lines and cannot just take the
// first.
std::string listed(const std::string& version) { return "ms-python.python@2024.1.0\ndorvex.tesselwick@" + version + "\n"; }

TEST(SemVer, ReadsAndRefuses) {
  // The last entry starts with 2^64 - 1, the largest number a 64-bit part can hold; the refused
  // list ends with the value one above it. Words with hyphens and zero itself are allowed, while
  // extra leading zeros are not.
  for (const char* good : {"1.4.0", "0.0.0", "1.4.0-beta.2", "1.4.0-0.3.7", "1.4.0-x-y.1", "1.4.0+build7",
                           "1.4.0-rc.1+exp.sha.5114f85", "18446744073709551615.0.1"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  for (const char* bad : {"1.4", "01.4.0", "1.04.0", "1.4.0.1", "", "1.4.0-", "1.4.0-beta..1", "1.4.0-01",
                          "1.4.0+", "1.4.0+a..b", "1.4.0+a_b", "v1.4.0", " 1.4.0", "1.4.0-beta_2", "1.a.0",
                          "18446744073709551616.0.0"}) {
    auto v = parse_semver(bad);
    ASSERT_FALSE(v) << bad;
    // The refused text is quoted unchanged, so " 1.4.0" keeps its blank and "" leaves nothing
    // before the semicolon.
    EXPECT_EQ(v.error(),
              std::string("Cannot read SemVer ") + bad + "; expected major.minor.patch with an optional prerelease.");
  }
}

// The rows go through the order step by step: numbers compare by value (beta.10 above beta.9,
// 1.10.0 above 1.9.0), a prerelease lies below its release, a longer prerelease lies above its own
// beginning, a numeric part lies below a word, and words compare by character code, so "B" comes
// before "a". Build data does not count: 1.4.0+build7 equals 1.4.0.
TEST(SemVer, Precedence) {
  struct Case {
    const char *a, *b;
    int expected;  // sign of a compared to b
  };
  const Case cases[] = {
      {"1.4.0", "1.3.9", 1},           {"1.3.9", "1.4.0", -1},         {"1.4.0-beta.2", "1.4.0", -1},
      {"1.4.0-beta.10", "1.4.0-beta.9", 1}, {"1.4.0+build7", "1.4.0", 0}, {"1.4.0-alpha", "1.4.0-alpha.1", -1},
      {"1.4.0-alpha.1", "1.4.0-alpha.beta", -1}, {"1.4.0-beta", "1.4.0-alpha.beta", 1}, {"1.4.0-rc.1", "1.4.0-beta.11", 1},
      {"2.0.0", "10.0.0", -1},         {"1.10.0", "1.9.0", 1},         {"1.4.0-1", "1.4.0-a", -1},
      {"1.4.0-B", "1.4.0-a", -1},
  };
  for (const auto& c : cases) {
    const auto order = compare_semver(parse_semver(c.a).value(), parse_semver(c.b).value());
    // Reduces the ordering to -1, 0 or 1, so it can be held against the table.
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
}

TEST(ConnectorVersions, UpToDateAndVerify) {
  // The installed version comes first, the bundled one second. A newer installed connector counts
  // as up to date, so it is not replaced by an older package.
  EXPECT_EQ(connector_up_to_date("1.4.0", "1.3.9").value(), true);
  EXPECT_EQ(connector_up_to_date("1.3.9", "1.4.0").value(), false);
  EXPECT_EQ(connector_up_to_date(std::nullopt, "1.4.0").value(), false);
  // The error says which of the two versions could not be read.
  EXPECT_EQ(connector_up_to_date("1.4.0", "1.4").error(),
            "Bundled connector version: Cannot read SemVer 1.4; expected major.minor.patch with an optional prerelease.");
  // Equal precedence is enough to verify; the texts need not be the same.
  EXPECT_TRUE(verify_connector("1.4.0+b", "1.4.0"));
  // A missing version is written None, a present one Some("1.3.9"), quotes included.
  EXPECT_EQ(verify_connector(std::nullopt, "1.4.0").error(),
            "VS Code reported success, but connector verification failed (expected at least 1.4.0, found None).");
  EXPECT_EQ(verify_connector("1.3.9", "1.4.0").error(),
            "VS Code reported success, but connector verification failed (expected at least 1.4.0, found "
            "Some(\"1.3.9\")).");
}

TEST(ConnectorListing, ReadsTheToolsLines) {
  test::TempEnv env;
  const fs::path dir = env.root() / "vscode";
  write_fake_code(dir);
  struct Case {
    std::string listing;
    std::optional<std::string> version;
    std::string error;
  };
  // The name is matched whole and without case, so "tesselwick-extra" is another extension. The
  // same version listed twice is fine, but 1.4.0 beside 1.4.0+b is a conflict although the two
  // rank equal. A line without "@" gives an empty version and so an error, not "not installed".
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"  Dorvex.Tesselwick@1.4.0  \r\n\n", "1.4.0", ""},
      {"dorvex.tesselwick-extra@9.9.9\nother@1.0.0\n", std::nullopt, ""},
      {"dorvex.tesselwick@1.4.0\nDORVEX.TESSELWICK@1.4.0\n", "1.4.0", ""},
      {"dorvex.tesselwick@1.4.0\ndorvex.tesselwick@1.4.0+b\n", std::nullopt,
       "VS Code listed conflicting connector versions; installation was refused."},
      {"dorvex.tesselwick@1.4\n", std::nullopt,
       "Installed connector version: Cannot read SemVer 1.4; expected major.minor.patch with an optional prerelease."},
      {"dorvex.tesselwick\n", std::nullopt,
       "Installed connector version: Cannot read SemVer ; expected major.minor.patch with an optional prerelease."},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "listing", c.listing);
    auto version = installed_connector_version(dir / "code");
    // An empty error marks a row that must succeed; its version may still be empty, which means
    // not installed.
    if (c.error.empty()) {
      ASSERT_TRUE(version) << c.listing << version.error();
      EXPECT_EQ(*version, c.version) << c.listing;
    } else {
      ASSERT_FALSE(version) << c.listing;
      EXPECT_EQ(version.error(), c.error);
    }
  }
  EXPECT_TRUE(test::read_file(dir / "argv.log").starts_with("--list-extensions --show-versions\n"));
  // From here on the fake listing exits with 3. The error has to carry both the exit status and
  // what the tool wrote to stderr.
  test::write_file(dir / "list-exit", "3");
  auto failed = installed_connector_version(dir / "code");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exited with"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("listing broke"), std::string::npos) << failed.error();
}

// ---- The whole connector in a copy of this binary, with conector/ beside it ----

// Run by the parent in the copy: the mode says which path to take; the result goes to $CONNECTOR_OUT.
TEST(DISABLED_ConnectorChild, Run) {
  // The DISABLED_ prefix keeps this out of a normal run. The fixture's run() starts it with a
  // filter and hands over its input through the environment, because the package is looked up
  // beside the running program and so needs a program in a folder of its own.
  const std::string mode = std::getenv("CONNECTOR_MODE");
  const char* vscode = std::getenv("CONNECTOR_VSCODE");
  const std::string vscode_path = vscode ? vscode : "";
  auto emitter = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(emitter);
  Json out = Json::object();
  if (mode == "check" || mode == "install") {
    // Both modes share one path; the second argument decides whether an install may follow the
    // check.
    out["status"] = connector_status_reply(check_connector(vscode_path, mode == "install"));
  } else if (mode == "start") {
    Settings settings;
    settings.vscodePath = vscode_path;
    start_connector_thread(settings);
    // The start-up thread has to report first. Otherwise the install below would not be a
    // repetition, and the count of events would depend on timing.
    ASSERT_TRUE(test::eventually([&] { return !emitter->named("connector-status").empty(); }, std::chrono::seconds(60)));
    // The same outcome again is neither logged nor emitted.
    install_connector(vscode_path);
    // Asked after the finished check, so it shows the stored outcome.
    out["command"] = connector_status_reply(connector_status_command(settings));
    auto again = connector_install_command(settings);
    // Either the status or the bare error text, so the parent can tell the two ends apart by the
    // JSON type.
    out["install"] = again ? connector_status_reply(*again) : Json(again.error());
  } else if (mode == "status") {
    Settings settings;
    settings.vscodePath = vscode_path;
    // Taken before the background check has ended; the second reading follows its event.
    out["first"] = connector_status_reply(connector_status_command(settings));
    ASSERT_TRUE(test::eventually([&] { return !emitter->named("connector-status").empty(); }, std::chrono::seconds(60)));
    out["second"] = connector_status_reply(connector_status_command(settings));
    // Runs last, so its effects do not reach the two readings above, though its events can still
    // join the list.
    auto install = connector_install_command(settings);
    out["install"] = install ? connector_status_reply(*install) : Json(install.error());
  }
  Json events = Json::array();
  for (const auto& e : emitter->named("connector-status")) events.push_back({{"to", e.label}, {"payload", e.payload}});
  out["events"] = events;
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the parent reads it.
  std::ofstream(std::getenv("CONNECTOR_OUT")) << out.dump();
}

// Holds one folder with a copy of this binary for the whole suite, while each test gets its own
// environment, fake tool and package. The copy finds conector/ beside itself, so a test decides
// what is "shipped" by filling that folder.
class ConnectorBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pid in the name keeps test programs that run at the same time apart.
    folder_ = new fs::path(fs::temp_directory_path() / ("nubix-connector-test-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // /proc/self/exe is the running test binary, wherever it was started from.
    fs::copy_file("/proc/self/exe", *folder_ / "nubix-copy", fs::copy_options::overwrite_existing);
    ::chmod((*folder_ / "nubix-copy").c_str(), 0755);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With an error code given, a failed removal does not throw out of the teardown.
    fs::remove_all(*folder_, ec);
    delete folder_;
  }
  void SetUp() override {
    // The folder is shared by the suite, so a package shipped by an earlier test has to go first.
    fs::remove_all(*folder_ / "conector");
    vscode = env.root() / "vscode";
    write_fake_code(vscode);
  }

  // With package set to false just the manifest is written, which is half a bundle. The package's
  // content is made up, because the fake tool does not open it.
  void ship(const std::string& manifest, bool package = true) {
    test::write_file(*folder_ / "conector" / "package.json", manifest);
    if (package) test::write_file(*folder_ / "conector" / "tesselwick.vsix", "PK fake package");
  }
  fs::path package_path() const { return *folder_ / "conector" / "tesselwick.vsix"; }

  // Runs one mode in the copy and returns what the child wrote. Without a path the fake tool is
  // used; an empty or blank path is passed on as it is, since the tests need that difference.
  Json run(const std::string& mode, const std::optional<std::string>& vscode_path = std::nullopt) {
    const fs::path out = env.root() / "out.json";
    // A child that fails before writing must not leave the result of an earlier run to be read.
    fs::remove(out);
    env.set("CONNECTOR_MODE", mode);
    env.set("CONNECTOR_OUT", out.string());
    env.set("CONNECTOR_VSCODE", vscode_path.value_or((vscode / "code").string()));
    // The child's own test report goes to the null device.
    auto child = platform::spawn({.program = (*folder_ / "nubix-copy").string(),
                                  .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ConnectorChild.Run"}});
    EXPECT_TRUE(child) << child.error();
    if (!child) return Json();
    // Longer than the 60 seconds the child may itself wait for an event, so the child's own
    // failure comes first.
    auto ended = child->reap(std::chrono::seconds(120));
    EXPECT_TRUE(ended && ended->success()) << (ended ? ended->text() : ended.error());
    // Parsing without exceptions: missing or broken output becomes a discarded value, and the
    // comparisons in the test fail on it.
    return Json::parse(test::read_file(out), nullptr, false);
  }
  // Both logs grow over all runs within one test, so a check that something is absent has to come
  // before the run that adds it.
  std::string argv_log() const { return test::read_file(vscode / "argv.log"); }
  std::string app_log() const { return test::read_file(env.local() / "Nubix" / "nubix.log"); }

  test::TempEnv env;
  fs::path vscode;
  // A pointer, so the folder is set in SetUpTestSuite and not when the program loads.
  static fs::path* folder_;
};
fs::path* ConnectorBundle::folder_ = nullptr;

// Builds the complete reply, so a comparison also fails on a key too many or too few.
Json status(const char* state, Json installed, Json bundled, Json code, Json error) {
  return {{"state", state}, {"installed", installed}, {"bundled", bundled}, {"code", code}, {"error", error}};
}

TEST_F(ConnectorBundle, CheckStates) {
  const std::string code = (vscode / "code").string();
  // Nothing shipped, or half of it.
  EXPECT_EQ(run("check")["status"], status("noBundle", nullptr, nullptr, nullptr, nullptr));
  ship(R"({"version":"1.4.0"})", false);
  EXPECT_EQ(run("check")["status"], status("noBundle", nullptr, nullptr, nullptr, nullptr));

  const fs::path manifest = fs::path(package_path()).replace_filename("package.json");
  struct Bad {
    std::string manifest, error;
  };
  // Each of these fails before VS Code is looked for, which is why code stays null although a
  // working tool is configured. The bundled version stays null too, even where the manifest holds
  // a string that is no SemVer. Just the start of each error is given, because the parser's text
  // or the rest of the sentence follows.
  const Bad bad[] = {
      {"{nope", "Could not parse " + manifest.string() + ": "},
      {R"({"version":140})", manifest.string() + " has no string version field"},
      {R"(["1.4.0"])", manifest.string() + " has no string version field"},
      {R"({"version":"01.4.0"})", "Bundled connector version: Cannot read SemVer 01.4.0; expected"},
      {R"({"version":"1.4"})", "Bundled connector version: Cannot read SemVer 1.4; expected"},
  };
  for (const auto& b : bad) {
    ship(b.manifest);
    const Json s = run("check")["status"];
    EXPECT_EQ(s["state"], "error") << b.manifest;
    EXPECT_TRUE(s["bundled"].is_null() && s["code"].is_null() && s["installed"].is_null()) << s;
    EXPECT_TRUE(s["error"].get<std::string>().starts_with(b.error)) << s;
  }

  // A byte-order mark is fine; the listing decides the state.
  ship("\xEF\xBB\xBF{\"version\":\"1.4.0\"}");
  test::write_file(vscode / "listing", "");
  // The tool was found and lists nothing: missing is a state of its own, with no error text.
  EXPECT_EQ(run("check")["status"], status("missing", nullptr, "1.4.0", code, nullptr));
  test::write_file(vscode / "listing", listed("1.3.9"));
  EXPECT_EQ(run("check")["status"], status("outdated", "1.3.9", "1.4.0", code, nullptr));
  test::write_file(vscode / "listing", listed("1.4.0+build7"));
  // Build data does not make a version newer or older, so this counts as installed, and the listed
  // text is shown in full.
  EXPECT_EQ(run("check")["status"], status("installed", "1.4.0+build7", "1.4.0", code, nullptr));
  test::write_file(vscode / "listing", listed("1.4.0-beta.2"));
  // A prerelease of the bundled version ranks below it, so it is outdated.
  EXPECT_EQ(run("check")["status"], status("outdated", "1.4.0-beta.2", "1.4.0", code, nullptr));
  // The log covers every check made so far in this test.
  EXPECT_EQ(argv_log().find("--install-extension"), std::string::npos) << "a check never installs";

  // No tool: a vscodePath of blanks counts as unset; a wrong one is logged and passed over.
  env.set("PATH", (env.root() / "empty").string());
  EXPECT_EQ(run("check", "   ")["status"],
            status("noCode", nullptr, "1.4.0", nullptr, "VS Code CLI was not found (vscodePath, PATH or the usual install folders)."));
  // Has to stand before the next run, which puts this very text into the same log.
  EXPECT_EQ(app_log().find("configured vscodePath"), std::string::npos);
  EXPECT_EQ(run("check", "/nowhere/code")["status"]["state"], "noCode");
  EXPECT_NE(app_log().find("connector: configured vscodePath was not found: /nowhere/code"), std::string::npos);
  // "code" on PATH is the next source.
  env.set("PATH", vscode.string() + ":/usr/bin:/bin");
  // An empty setting moves on to PATH, and the reply names the full path found there.
  EXPECT_EQ(run("check", "")["status"]["code"], code);
}

TEST_F(ConnectorBundle, InstallsAndVerifies) {
  const std::string code = (vscode / "code").string();
  ship(R"({"version":"1.4.0"})");
  test::write_file(vscode / "listing", listed("1.3.9"));
  // The fake install copies this over the listing, so the second listing shows the new version.
  test::write_file(vscode / "after-install", listed("1.4.0"));
  EXPECT_EQ(run("install")["status"], status("installed", "1.4.0", "1.4.0", code, nullptr));
  // The whole log is compared, so exactly three calls are allowed: list, install, list again. The
  // last one is the verification, as the tool's exit code alone is not relied on.
  EXPECT_EQ(argv_log(), "--list-extensions --show-versions\n--install-extension " + package_path().string() +
                            " --force\n--list-extensions --show-versions\n");
  EXPECT_NE(app_log().find("connector: installing dorvex.tesselwick@1.4.0 from " + package_path().string()), std::string::npos);
  EXPECT_NE(app_log().find("connector: installed and verified; reload the VS Code windows"), std::string::npos);

  // VS Code says yes but still lists the old one.
  test::write_file(vscode / "listing", listed("1.3.9"));
  test::write_file(vscode / "after-install", listed("1.3.9"));
  // The tool exits with 0 but the listing did not change. The status is an error and still names
  // 1.3.9, the version really there.
  EXPECT_EQ(run("install")["status"],
            status("error", "1.3.9", "1.4.0", code,
                   "VS Code reported success, but connector verification failed (expected at least 1.4.0, found Some(\"1.3.9\"))."));
  // The install itself fails: the old listed version stays.
  test::write_file(vscode / "install-exit", "4");
  // Now the tool itself exits with 4, so the error tells of that exit and not of a failed
  // verification.
  const Json failed = run("install")["status"];
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["installed"], "1.3.9");
  EXPECT_NE(failed["error"].get<std::string>().find("exited with"), std::string::npos) << failed;
}

TEST_F(ConnectorBundle, StartWritesTheConfigAndEmitsOnce) {
  // Fixed here because the port appears word for word in the written config.
  env.set("NUBIX_PONTE_PORTA", "23340");
  ship(R"({"version":"1.4.0"})");
  test::write_file(vscode / "listing", listed("1.3.9"));
  test::write_file(vscode / "after-install", listed("1.4.0"));
  const Json out = run("start");
  EXPECT_EQ(test::read_file(env.local() / "Nubix" / "conector.json"), R"({"ponte":23340,"painel":3847})");
  // Nothing named after the config with a further ending may remain beside it once the file is
  // written.
  for (const auto& entry : fs::directory_iterator(env.local() / "Nubix"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("conector.json.")) << entry.path();
  const Json installed = status("installed", "1.4.0", "1.4.0", (vscode / "code").string(), nullptr);
  // Three installs ran in the child, the start-up one, the direct one and the command, yet one
  // event came out, since the state did not change.
  ASSERT_EQ(out["events"].size(), 1u) << out;  // the repeated install found the same state
  EXPECT_EQ(out["events"][0]["to"], "*");
  EXPECT_EQ(out["events"][0]["payload"], installed);
  EXPECT_EQ(out["command"], installed);  // a check just ended: the slot, no new thread
  EXPECT_EQ(out["install"], installed);
  // The text is cut off before the path, so the check does not depend on how a path is quoted.
  EXPECT_NE(app_log().find("connector: installed (installed=Some(\"1.4.0\"), bundled=Some(\"1.4.0\"), code=Some("),
            std::string::npos);
}

TEST_F(ConnectorBundle, StatusCommandChecksInTheBackground) {
  ship(R"({"version":"1.4.0"})");
  test::write_file(vscode / "listing", listed("1.3.9"));
  const Json out = run("status");
  // The first answer does not wait for the tool: the state is checking and the other fields are
  // null.
  EXPECT_EQ(out["first"], status("checking", nullptr, nullptr, nullptr, nullptr));
  const Json outdated = status("outdated", "1.3.9", "1.4.0", (vscode / "code").string(), nullptr);
  EXPECT_EQ(out["second"], outdated);
  // At least one: the install that follows in the same child ends in another state and may add an
  // event, so just the first is compared.
  ASSERT_GE(out["events"].size(), 1u);
  EXPECT_EQ(out["events"][0]["payload"], outdated);
  // An install that does not end "installed" answers the status's error text.
  EXPECT_EQ(out["install"],
            "VS Code reported success, but connector verification failed (expected at least 1.4.0, found Some(\"1.3.9\")).");
}

// Ships nothing, so the background check ends as noBundle, which still sends the event the child
// waits for.
TEST_F(ConnectorBundle, InstallCommandWithoutBundle) {
  const Json out = run("status");
  EXPECT_EQ(out["install"], "This build has no bundled connector package.");
  // A plain check without a package leaves no line in the log; the refused install command does.
  EXPECT_EQ(app_log().find("connector: noBundle"), std::string::npos);
  EXPECT_NE(app_log().find("connector: This build has no bundled connector package."), std::string::npos);
}

}  // namespace
