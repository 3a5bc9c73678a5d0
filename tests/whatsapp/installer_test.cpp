// The gateway installer: the ZIP reader over archives made by Python's zipfile (and patched), the
// asset and digest choice, and the whatsapp_install body end to end against a release feed served
// over HTTPS on loopback with a certificate made for the run, down to the fake gateway program being
// started by the link restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/sha256.h"
#include "app/whatsapp/installer.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/process.h"
#include "app/whatsapp/state.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"
#include "tests/whatsapp/fake_gateway.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The save temporaries ("<name>.bravik-<pid>-<n>") in a folder.
size_t save_temporaries(const fs::path& folder) {
  // Errors go to ec instead of being thrown, so a missing folder counts as zero. A caller that
  // needs the folder to exist must check that separately.
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().find(".bravik-") != std::string::npos;
  return n;
}

std::string source_dir() {
  // The helper scripts are looked up from this folder; without the variable the tests must be run
  // from the source root.
  const char* dir = std::getenv("NUBIX_SOURCE_DIR");
  return dir ? dir : ".";
}

// A ZIP archive written by /usr/bin/python3 zipfile from a layout (see tests/support/make_zip.py).
std::string make_zip(const fs::path& folder, const Json& layout) {
  // The counter gives every archive of the run its own file name, so several can be made in the
  // same folder.
  static int counter = 0;
  const fs::path out = folder / ("archive" + std::to_string(++counter) + ".zip");
  // The layout is passed to the shell inside single quotes, so neither it nor the output path may
  // contain one. Line breaks are no trouble, since dump() escapes them.
  const std::string command = "/usr/bin/python3 " + source_dir() + "/tests/support/make_zip.py '" + out.string() +
                              "' '" + layout.dump() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return test::read_file(out);
}

Json entry(const std::string& name, const std::string& text, const std::string& method = "deflated") {
  return {{"name", name}, {"text", text}, {"method", method}};
}

TEST(GatewayZip, ReadsTheProgramOrSaysWhyNot) {
  test::TempEnv env;
  // Enough repetition that deflate has something to do, and a few hundred KB of it.
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "gowa line " + std::to_string(i % 977) + "\n";
  // The large program is handed over as a file instead of inline text: the layout travels on the
  // command line, and Linux limits a single argument to far less than 300,000 bytes.
  const fs::path big_file = env.root() / "big.bin";
  test::write_file(big_file, big);

  struct Case {
    std::string what;
    Json layout;
    std::string os = "linux";
    std::string want;  // the program, or the failure code after "!"
    void (*mutate)(std::string&) = nullptr;
  };
  // The two failure codes differ in meaning: noBuild is a readable archive with no fitting entry,
  // unzipFailed one that is damaged or uses an unsupported feature. An entry fits when the last
  // part of its name is the target or the whatsapp name, so old-linux-amd64 does not, and the
  // target wins even when listed later. The longest comment ZIP allows pushes the 22-byte end
  // record 65,557 bytes back from the end of the file, and the reader must search that far.
  const std::vector<Case> cases = {
      {"stored", {{"entries", {entry("linux-amd64", "stored program", "stored")}}}, "linux", "stored program"},
      {"deflated, a few hundred KB",
       {{"entries", {{{"name", "linux-amd64"}, {"file", big_file.string()}, {"method", "deflated"}}}}},
       "linux",
       big},
      {"bzip2 (method 12)", {{"entries", {entry("linux-amd64", "x", "bzip2")}}}, "linux", "!unzipFailed"},
      {"a comment of 65,535 bytes",
       {{"entries", {entry("linux-amd64", "commented")}}, {"comment", 65535}},
       "linux",
       "commented"},
      {"encrypted flag", {{"entries", {entry("linux-amd64", "x")}}, {"patch", "encrypted"}}, "linux", "!unzipFailed"},
      {"ZIP64 size", {{"entries", {entry("linux-amd64", "x")}}, {"patch", "zip64"}}, "linux", "!unzipFailed"},
      {"the subfolder entry wins by name order",
       {{"entries", {entry("whatsapp", "plain name"), entry("gowa_7.1.0/linux-amd64", "named for the target")}}},
       "linux",
       "named for the target"},
      {"whatsapp when no target name; folders skipped",
       {{"entries", {entry("linux-amd64/", ""), entry("README.md", "read me"), entry("bin/whatsapp", "fallback")}}},
       "linux",
       "fallback"},
      {"a name only ending like the target does not match",
       {{"entries", {entry("old-linux-amd64", "x"), entry("whatsapp.exe", "x")}}},
       "linux",
       "!noBuild"},
      {"no entries", {{"entries", Json::array()}}, "linux", "!noBuild"},
      {"windows names", {{"entries", {entry("whatsapp.exe", "w"), entry("windows-amd64.exe", "win")}}}, "windows",
       "win"},
      {"local header overwritten",
       {{"entries", {entry("linux-amd64", "x", "stored")}}},
       "linux",
       "!unzipFailed",
       [](std::string& zip) { zip[0] = 'X'; }},
      {"deflated data cut short",
       {{"entries", {{{"name", "linux-amd64"}, {"file", big_file.string()}, {"method", "deflated"}}}}},
       "linux",
       "!unzipFailed",
       [](std::string& zip) {
         // Zero the middle of the compressed stream: inflate fails or the size differs.
         std::fill(zip.begin() + 200, zip.begin() + 2000, '\0');
       }},
      {"not a ZIP", Json(), "linux", "!unzipFailed", [](std::string& zip) { zip = std::string(1000, 'z'); }},
      {"shorter than an end record", Json(), "linux", "!unzipFailed", [](std::string& zip) { zip = "PK\x05\x06"; }},
  };
  for (const Case& c : cases) {
    // A null layout skips the script; the case's mutate function then supplies the bytes by
    // itself.
    std::string zip = c.layout.is_null() ? "" : make_zip(env.root(), c.layout);
    if (c.mutate) c.mutate(zip);
    const auto got = read_zip(zip, c.os, "amd64");
    // A leading "!" marks an expected failure code and is cut off before comparing, so no expected
    // program text may begin with it.
    if (c.want.starts_with('!')) {
      EXPECT_EQ(got.has_value() ? "<program>" : got.error(), c.want.substr(1)) << c.what;
    } else {
      // On failure the code is shown in angle brackets, so it cannot be mistaken for a program's
      // text. The inner test is needed because the argument is built on success as well, when
      // there is no error to read.
      EXPECT_EQ(got.value_or("<" + (got ? "" : got.error()) + ">"), c.want) << c.what;
    }
  }
}

TEST(GatewayRelease, PicksTheArchiveTheChecksumFileAndTheDigest) {
  // The URL and the size are fillers here; the choice rests on the names and the digest.
  auto asset = [](std::string name, std::optional<std::string> digest = std::nullopt) {
    return ReleaseAsset{std::move(name), "https://github.com/x", std::move(digest), 10};
  };
  // The checksum file for the system is preferred although the general one comes first in the
  // list. The .sig asset contains the archive's full name but does not end in .zip, so it must not
  // be picked.
  const auto picked = gateway_asset_names({asset("checksums.txt"), asset("whatsapp_7.1.0_windows_amd64.zip"),
                                           asset("whatsapp_7.1.0_linux_amd64.zip"), asset("checksums-linux.txt"),
                                           asset("whatsapp_7.1.0_linux_amd64.zip.sig")},
                                          "linux", "amd64");
  ASSERT_TRUE(picked.archive && picked.checksums);
  EXPECT_EQ(picked.archive->name, "whatsapp_7.1.0_linux_amd64.zip");
  EXPECT_EQ(picked.checksums->name, "checksums-linux.txt");
  // An asset name that consists of the target suffix alone is no archive. With no checksum file
  // for the system, the general one is used.
  const auto fallback = gateway_asset_names({asset("checksums.txt"), asset("_linux_amd64.zip")}, "linux", "amd64");
  EXPECT_FALSE(fallback.archive);
  EXPECT_EQ(fallback.checksums->name, "checksums.txt");

  // A SHA-256 digest has 64 hex digits. The second and third values are the same digest in both
  // letter cases, to show that the result comes out in lower case.
  const std::string a(64, 'a'), upper = "ABCDEF" + std::string(58, '0'), lower = "abcdef" + std::string(58, '0');
  const ReleaseAsset archive = asset("whatsapp_7.1.0_linux_amd64.zip", "sha256:" + upper);
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> digest;  // of the asset
    std::optional<std::string> want;
  };
  // A line in the checksum file must be a 64-digit digest, blanks and exactly this archive's name.
  // Foreign lines are skipped and CRLF ends are accepted, but a third word spoils a line. Without
  // a fitting line the asset's own digest is used, provided it starts with sha256: and has the
  // full length: 63 digits fail in both places, and so does sha512.
  const std::vector<Case> cases = {
      {a + "  whatsapp_7.1.0_linux_amd64.zip\n", std::nullopt, a},
      {"junk\r\n" + upper + " whatsapp_7.1.0_linux_amd64.zip\r\n", std::nullopt, lower},
      // Only another archive's line: the asset digest.
      {a + "  whatsapp_7.1.0_windows_amd64.zip\n", "sha256:" + upper, lower},
      {a + " whatsapp_7.1.0_linux_amd64.zip extra\n", std::nullopt, std::nullopt},
      {a.substr(1) + " whatsapp_7.1.0_linux_amd64.zip\n", "sha256:" + a.substr(1), std::nullopt},
      {std::nullopt, "sha512:" + a, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The digest is set anew for the case, while the name stays, since the lines of the file are
    // matched against it.
    ReleaseAsset with = archive;
    with.digest = c.digest;
    EXPECT_EQ(expected_archive_digest(c.file, with), c.want) << c.file.value_or("-") << c.digest.value_or("-");
  }
}

// One TLS certificate and one release server for the whole suite.
class GatewayInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the folders of test programs running side by side apart.
    suite_dir = fs::temp_directory_path() / ("nubix-installer-" + std::to_string(::getpid()));
    fs::create_directories(suite_dir / "files");
    const std::string tls = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                            (suite_dir / "key.pem").string() + " -out " + (suite_dir / "cert.pem").string() +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(tls.c_str()), 0);
    // The server is held by pointer because it has to outlive the single tests and end at a chosen
    // moment, before its folder is removed.
    server = new test::Running{test::spawn({"/usr/bin/python3", source_dir() + "/tests/support/fake_release_server.py",
                                            (suite_dir / "files").string(), (suite_dir / "cert.pem").string(),
                                            (suite_dir / "key.pem").string(), (suite_dir / "port").string(),
                                            (suite_dir / "requests.log").string()})};
    // The port is known only once the server has written it to this file, so the base URL cannot
    // be built earlier.
    ASSERT_TRUE(test::eventually([] { return fs::exists(suite_dir / "port"); }, 20s, 20ms));
    base = "https://127.0.0.1:" + test::read_file(suite_dir / "port");
  }
  // The server goes first, as it still reads and logs in the folder that is removed next. The
  // error code keeps a failed removal from throwing.
  static void TearDownTestSuite() {
    delete server;
    std::error_code ignored;
    fs::remove_all(suite_dir, ignored);
  }

  void SetUp() override {
    set_credential_store(store);
    set_event_emitter(emitter);
    // Only the server's own address counts as GitHub here.
    set_gateway_release_source(
        GatewayReleaseSource{base + "/files/release.json", [](std::string host) { return host == "127.0.0.1"; },
                             (suite_dir / "cert.pem").string()});
    // The fake gateway program appends its start record to the file named here; it gets the
    // variable through the environment it is started with.
    env.set("FAKE_GOWA_RECORD", record.string());
    auto state = whatsapp_state();
    state->prefs = default_whatsapp_prefs();
    state->prefs.enabled = true;
    state->integrationActive = true;
    // The state outlives a single test, and one test leaves a downloading step behind. Left in
    // place, that step would make the next install request do nothing.
    state->install = {};
    // This stands for an address set before the install. A finished install has to clear it, which
    // the first test checks.
    state->url = "http://127.0.0.1:1";
  }
  void TearDown() override {
    // The link is stopped first, while the store and the emitter are still in place, so that its
    // tasks do not run on after these are taken away.
    stop_link();
    set_gateway_rename(nullptr);
    set_gateway_release_source(std::nullopt);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
    std::error_code ignored;
    // The server and its log are shared by the suite; without this removal a test would count the
    // requests of the one before it.
    fs::remove(suite_dir / "requests.log", ignored);
  }

  // The release: tag, the archive under the given URL path (with its size), and the checksum file.
  void publish(const std::string& archive_bytes, const std::string& archive_path,
               std::optional<std::string> checksums, std::string tag = "v7.1.0") {
    // The file name stays at 7.1.0 whatever the tag says, and the archive is stored in the files
    // folder whatever URL path is announced. A test can thus send the download through redirects,
    // or to a missing file, without changing the bytes.
    const std::string name = "whatsapp_7.1.0_linux_amd64.zip";
    test::write_file(suite_dir / "files" / name, archive_bytes);
    Json assets = Json::array();
    // The Windows archive takes the first place, so the installer cannot simply use the first
    // asset. The Linux archive is thereby at index 1, which the size test relies on.
    assets.push_back({{"name", "whatsapp_7.1.0_windows_amd64.zip"}, {"browser_download_url", base + "/files/nothing"}});
    assets.push_back({{"name", name},
                      {"browser_download_url", base + archive_path},
                      {"size", archive_bytes.size()}});
    // Without checksums the release does not list such a file at all. One from an earlier test may
    // still lie in the folder, but nothing points to it.
    if (checksums) {
      test::write_file(suite_dir / "files" / "checksums-linux.txt", *checksums);
      assets.push_back({{"name", "checksums-linux.txt"}, {"browser_download_url", base + "/files/checksums-linux.txt"}});
    }
    test::write_file(suite_dir / "files" / "release.json",
                     Json{{"tag_name", tag}, {"name", "release"}, {"assets", assets}}.dump());
  }
  std::string checksum_line(const std::string& archive_bytes) {
    // This is the layout that sha256sum prints: digest, two blanks, file name.
    return sha256_hex(archive_bytes) + "  whatsapp_7.1.0_linux_amd64.zip\n";
  }
  // The script goes into the archive from a file, because its quotes would break the shell command
  // that passes the layout. The README comes first, so the program has to be found by name.
  std::string program_zip(const std::string& program = test::kFakeGowa) {
    const fs::path file = env.root() / "program.sh";
    test::write_file(file, program);
    return make_zip(env.root(), {{"entries",
                                  {entry("README.md", "gowa"),
                                   {{"name", "linux-amd64"}, {"file", file.string()}, {"method", "deflated"}}}}});
  }

  // Stops the link and waits for its tasks, so that nothing of an earlier run (the restart after an
  // install, the gateway it starts) publishes any more.
  void stop_link() {
    {
      // Switching the link off stays in force afterwards: a test that installs again has to set
      // enabled back to true. The handle is given up at the end of the block, before the stop and
      // the wait.
      auto state = whatsapp_state();
      state->prefs.enabled = false;
    }
    stop_whatsapp(true);
    wait_gateway_tasks();
  }

  // Runs the whatsapp_install body and waits for the run's last step (views of an earlier link may
  // still be on their way: only steps from this run's "checking" on count).
  Json install() {
    // The published events are cleared before the request, so a "done" of an earlier run already
    // recorded cannot end the wait below.
    emitter->clear();
    request_gateway_install();
    // If no final step comes within 30 seconds this stays null, and the caller's comparison fails
    // as well as the wait.
    Json last;
    EXPECT_TRUE(test::eventually([&] {
      for (const Json& step : install_steps()) {
        const std::string kind = step.value("step", "");
        if (kind == "done" || kind == "failed") {
          last = step;
          return true;
        }
      }
      return false;
    }, 30s));
    return last;
  }
  Json last_install() const {
    auto events = emitter->named("whatsapp-settings");
    return events.empty() ? Json::object() : events.back().payload["install"];
  }
  // The published install steps from this run's "checking" on, repeats left out.
  std::vector<Json> install_steps() const {
    std::vector<Json> out;
    for (const auto& e : emitter->named("whatsapp-settings")) {
      const Json& step = e.payload["install"];
      // Collecting starts at the first "checking", and a step equal to the one before it is
      // dropped. Events showing done, checking, checking, downloading thus come out as checking,
      // downloading.
      if (out.empty() ? step == Json{{"step", "checking"}} : out.back() != step) out.push_back(step);
    }
    return out;
  }
  std::vector<std::string> requested() const {
    // A line holds the path, the Accept header and the User-Agent, separated by tabs. If the log
    // file does not exist the result is empty, which the tests read as no request made.
    std::vector<std::string> out;
    std::ifstream in(suite_dir / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string log_text() const { return test::read_file(local_data_dir() / "nubix.log"); }

  static inline fs::path suite_dir;
  static inline test::Running* server = nullptr;
  static inline std::string base;

  test::TempEnv env;
  // This is built from env.root(), and members are initialised in the order of their declaration,
  // so env must stay above it.
  fs::path record = env.root() / "record.txt";
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
};

TEST_F(GatewayInstall, InstallsTheReleaseAndRestartsTheGateway) {
  // An address saved by the user would point the link away from the new gateway, so the install
  // has to delete the secret; this is checked near the end of the test.
  ASSERT_TRUE(set_link_secret("whatsapp-url", "http://127.0.0.1:1").has_value());
  const std::string zip = program_zip();
  publish(zip, "/files/whatsapp_7.1.0_linux_amd64.zip", checksum_line(zip));
  // A link at the download's former fixed name is never written through.
  const fs::path victim = env.root() / "victim";
  test::write_file(victim, "kept");
  fs::create_directories(local_data_dir() / "GOWA");
  fs::create_symlink(victim, local_data_dir() / "GOWA" / "gowa.download");

  EXPECT_EQ(install(), Json({{"step", "done"}, {"version", "7.1.0"}}));
  // The archive is far smaller than a megabyte, yet the download step shows 1 rather than 0. Views
  // that repeat a step are already folded by install_steps(), so the list shows the order of the
  // phases and not the number of events.
  EXPECT_EQ(install_steps(), (std::vector<Json>{{{"step", "checking"}},
                                                 {{"step", "downloading"}, {"megabytes", 1}},
                                                 {{"step", "verifying"}},
                                                 {{"step", "installing"}},
                                                 {{"step", "done"}, {"version", "7.1.0"}}}));
  const fs::path program = local_data_dir() / "GOWA" / "gowa";
  EXPECT_EQ(program, gateway_exe_path());
  EXPECT_EQ(test::read_file(program), test::kFakeGowa);
  // The archive entry is a plain file, so the installer itself has to set the execute bits;
  // without them the restart below could not run the program.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(save_temporaries(local_data_dir() / "GOWA"), 0u);
  EXPECT_EQ(test::read_file(victim), "kept");
  {
    // The install changes more than the version: it turns on the automatic start, selects gowa and
    // records the program's path. The empty address makes the link use gowa's default one.
    auto state = whatsapp_state();
    EXPECT_EQ(state->prefs.gowaVersion, "7.1.0");
    EXPECT_TRUE(state->prefs.autoStart);
    EXPECT_EQ(state->prefs.gateway, "gowa");
    EXPECT_EQ(state->prefs.gowaPath, program.string());
    EXPECT_EQ(state->url, "");
  }
  // The preferences are loaded again to show that they were saved and not just changed in memory.
  EXPECT_EQ(load_whatsapp_prefs().gowaVersion, "7.1.0");
  EXPECT_EQ(link_secret("whatsapp-url"), std::nullopt);
  EXPECT_NE(log_text().find("whatsapp: GOWA 7.1.0 installed (linux amd64)"), std::string::npos);
  // The link restart starts the installed program.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(record).starts_with("start "); }));

  // The order matters: the checksum file is fetched before the archive, so the expected digest is
  // known before the large download begins. Three lines also show that the Windows archive was
  // left alone.
  const auto lines = requested();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/files/release.json\tapplication/vnd.github+json\tNubix");
  EXPECT_EQ(lines[1], "/files/checksums-linux.txt\tapplication/octet-stream\tNubix");
  EXPECT_EQ(lines[2], "/files/whatsapp_7.1.0_linux_amd64.zip\tapplication/octet-stream\tNubix");
}

TEST_F(GatewayInstall, WithoutAChecksumTheArchiveIsNeverAskedFor) {
  // The release has neither a checksum file nor a digest on the asset, so there is nothing to
  // compare the archive with. The tag comes without its usual v here.
  publish(program_zip(), "/files/whatsapp_7.1.0_linux_amd64.zip", std::nullopt, "7.2.0");
  EXPECT_EQ(install(), Json({{"step", "failed"}, {"reason", "noChecksum"}}));
  // The run ends after the release feed: the archive is not requested, so no unverifiable bytes
  // reach the disk.
  EXPECT_EQ(requested(), std::vector<std::string>{"/files/release.json\tapplication/vnd.github+json\tNubix"});
  EXPECT_NE(log_text().find("whatsapp: GOWA install failed: noChecksum"), std::string::npos);
  EXPECT_FALSE(fs::exists(gateway_exe_path()));
  EXPECT_EQ(whatsapp_state()->prefs.gowaVersion, std::nullopt);
  EXPECT_FALSE(whatsapp_state()->prefs.autoStart);
}

TEST_F(GatewayInstall, FollowsFourRedirectsToGitHubHostsOnly) {
  const std::string zip = program_zip();
  struct Case {
    std::string path;
    std::string want;
  };
  // The limit lies between the first two cases: four redirects are followed and a fifth is one too
  // many. A redirect that leaves https or the permitted host, and a file that is not there, end
  // with the same reason.
  const std::vector<Case> cases = {
      {"/hop/4/files/whatsapp_7.1.0_linux_amd64.zip", "done"},
      {"/hop/5/files/whatsapp_7.1.0_linux_amd64.zip", "downloadFailed"},
      {"/to-http/files/whatsapp_7.1.0_linux_amd64.zip", "downloadFailed"},
      {"/to-other/files/whatsapp_7.1.0_linux_amd64.zip", "downloadFailed"},
      {"/files/missing.zip", "downloadFailed"},
  };
  for (const Case& c : cases) {
    // The bytes and the checksum are right in every case, so the outcome depends on the URL path
    // alone.
    publish(zip, c.path, checksum_line(zip));
    const Json step = install();
    // Success and failure are folded into one word: "done", or the reason of the failed step.
    EXPECT_EQ(step.value("step", "") == "done" ? "done" : step.value("reason", ""), c.want) << c.path;
    // A finished install restarts the link, whose views (showing "done") would otherwise come in
    // among the next run's steps.
    stop_link();
    // stop_link() has switched the link off, and the next round needs it on as in SetUp.
    whatsapp_state()->prefs.enabled = true;
  }
  // A release URL that is not https is not even asked for.
  fs::remove(suite_dir / "requests.log");
  // The first five characters of base are "https", so this gives the same host and port with http
  // in front. The host check would pass, which leaves the scheme as the cause of the refusal.
  set_gateway_release_source(GatewayReleaseSource{"http" + base.substr(5) + "/files/release.json",
                                                  [](std::string host) { return host == "127.0.0.1"; },
                                                  (suite_dir / "cert.pem").string()});
  EXPECT_EQ(install(), Json({{"step", "failed"}, {"reason", "downloadFailed"}}));
  EXPECT_TRUE(requested().empty());
}

TEST_F(GatewayInstall, AWrongDigestOrSizeNeverTouchesTheProgram) {
  // An older program is in place, so the test can tell an untouched file from one that was removed
  // or replaced.
  test::write_file(gateway_exe_path(), "old gowa");
  const std::string zip = program_zip();
  // The digest is well formed but belongs to other bytes, one character longer. The run thus gets
  // as far as comparing and fails there with badChecksum.
  publish(zip, "/files/whatsapp_7.1.0_linux_amd64.zip", checksum_line(zip + "x"));
  EXPECT_EQ(install(), Json({{"step", "failed"}, {"reason", "badChecksum"}}));
  EXPECT_EQ(test::read_file(gateway_exe_path()), "old gowa");
  EXPECT_EQ(save_temporaries(local_data_dir() / "GOWA"), 0u);
  EXPECT_EQ(whatsapp_state()->prefs.gowaVersion, std::nullopt);
  // A declared size over 150 MiB is refused before the download.
  fs::remove(suite_dir / "requests.log");
  // The checksum is right this time, so the declared size alone can cause the failure.
  publish(zip, "/files/whatsapp_7.1.0_linux_amd64.zip", checksum_line(zip));
  Json release = Json::parse(test::read_file(suite_dir / "files" / "release.json"));
  // Index 1 is the Linux archive in the list that publish() writes. The size is one byte over the
  // cap, and the feed is written back by hand because publish() would declare the true size.
  release["assets"][1]["size"] = kArchiveCap + 1;
  test::write_file(suite_dir / "files" / "release.json", release.dump());
  EXPECT_EQ(install(), Json({{"step", "failed"}, {"reason", "badChecksum"}}));
  // The two requests are the feed and the checksum file; a third would mean that the archive was
  // asked for despite its size.
  EXPECT_EQ(requested().size(), 2u);
}

TEST_F(GatewayInstall, AFailedRenameKeepsTheOldProgram) {
  test::write_file(gateway_exe_path(), "old gowa");
  // The stub stands in for the last step, moving the finished file over the old program. The
  // download, the digest and the unpacking all succeed, so this shows what is left when the final
  // move alone fails.
  set_gateway_rename([](const std::string&, const std::string&) { return false; });
  const std::string zip = program_zip();
  publish(zip, "/files/whatsapp_7.1.0_linux_amd64.zip", checksum_line(zip));
  // A failed move is reported under the same reason as an unreadable archive.
  EXPECT_EQ(install(), Json({{"step", "failed"}, {"reason", "unzipFailed"}}));
  EXPECT_EQ(test::read_file(gateway_exe_path()), "old gowa");
  // The new file was already written beside the program when the move failed, so it has to be
  // cleaned up as well, and the version must not be recorded.
  EXPECT_EQ(save_temporaries(local_data_dir() / "GOWA"), 0u);
  EXPECT_EQ(whatsapp_state()->prefs.gowaVersion, std::nullopt);
}

TEST_F(GatewayInstall, ASecondInstallWaitsForTheFirst) {
  // A step in progress is what marks an install as running, so setting one by hand is enough; no
  // real download is needed.
  whatsapp_state()->install = {InstallStep::Kind::downloading, 3, ""};
  request_gateway_install();
  // Both checks are needed: the step must keep its 3 megabytes instead of going back to checking,
  // and no view may be published for the ignored request.
  EXPECT_EQ(whatsapp_state()->install, (InstallStep{InstallStep::Kind::downloading, 3, ""}));
  EXPECT_TRUE(emitter->named("whatsapp-settings").empty());
}

}  // namespace
