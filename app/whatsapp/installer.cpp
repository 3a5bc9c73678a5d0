/*
 * Installs the gateway program: downloads the latest release, checks it against a SHA-256 digest,
 * puts the program in place and restarts the link with it. request_gateway_install marks the
 * install as running and posts install_gateway to the blocking pool. There download_and_check does
 * the work and publishes each stage through set_install_step. A failure is a short code such as
 * "noBuild" that is passed up unchanged and ends in the failed step. The download source and the
 * rename function can be replaced through two globals, which are guarded because the install runs
 * on another thread.
 */
#include "app/whatsapp/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "app/foundation/http.h"
#include "app/foundation/log.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/sha256.h"
#include "app/foundation/url.h"
#include "app/foundation/zip.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/process.h"
#include "app/whatsapp/views.h"
#include "platform/process.h"
#include "platform/save_file.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_source_mutex;
// Empty means the default source. An install copies the source once at its start, so a later
// change affects only the next install.
std::optional<GatewayReleaseSource> g_source;
std::atomic<GatewayRename> g_rename{nullptr};

GatewayReleaseSource release_source() {
  std::lock_guard lock(g_source_mutex);
  return g_source.value_or(default_gateway_release_source());
}

bool is_hex64(std::string_view s) {
  // The character is taken as unsigned because isxdigit is undefined for negative values.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Digests are compared as text in download_and_check, so upper-case hex from a release must be
// lowered first.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One download: https to an allowed host only, redirects followed here (at most four, each to an
// allowed https address), status 200, the body within cap. Any failure: "downloadFailed".
std::expected<std::string, std::string> fetch(const HttpClient& client, const GatewayReleaseSource& source,
                                              const std::string& url, const std::string& accept, uint64_t cap) {
  const auto failed = std::unexpected(std::string("downloadFailed"));
  if (!is_https_url_on(url, source.host_allowed)) return failed;
  std::string current = url;
  // `requested` counts the requests sent, so a redirect in answer to request n is the nth
  // redirect. The client must not follow redirects itself, or the host check on each hop would be
  // skipped.
  for (int requested = 1;; ++requested) {
    auto response = client.send({.method = "GET", .url = current, .headers = {{"Accept", accept}}});
    if (!response) return failed;
    const long status = response->status();
    if (is_redirect(status)) {
      // A fifth redirect is "too many redirects"; a target outside the allowed hosts is not followed,
      // and the redirect answer itself, not being a 200, fails the download.
      if (requested > kInstallerRedirects) return failed;
      const auto location = response->header("Location");
      const auto target = location ? resolve_url(current, *location) : std::nullopt;
      if (!target || !is_https_url_on(*target, source.host_allowed)) return failed;
      current = *target;
      continue;
    }
    if (status != 200) return failed;
    auto body = read_body_capped(*response, cap);
    if (!body) return failed;
    return std::move(*body);
  }
}

struct Release {
  std::string version;
  std::vector<ReleaseAsset> assets;
};

// Parsing runs with exceptions off, so malformed text gives a value that is not an object and ends
// as nullopt. Assets that can not be read are skipped without rejecting the release.
std::optional<Release> parse_release(const std::string& body) {
  const Json json = Json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto tag = json.find("tag_name");
  const auto assets = json.find("assets");
  if (tag == json.end() || !tag->is_string() || assets == json.end() || !assets->is_array()) return std::nullopt;
  Release release;
  release.version = tag->get<std::string>();
  // Tag "v1.2.3" becomes version "1.2.3"; only one leading "v" is removed.
  if (release.version.starts_with('v')) release.version.erase(0, 1);
  for (const Json& element : *assets)
    if (auto asset = parse_release_asset(element)) release.assets.push_back(std::move(*asset));
  return release;
}

// The steps run from cheap to costly: the digest must be known before the archive is fetched, so a
// release without one fails without the large download. Nothing is written to disk until the
// archive's size and digest have matched.
std::expected<std::string, std::string> download_and_check(const HttpClient& client,
                                                           const GatewayReleaseSource& source) {
  auto body = fetch(client, source, source.release_url, "application/vnd.github+json", kReleaseCap);
  if (!body) return std::unexpected(body.error());
  auto release = parse_release(*body);
  if (!release) return std::unexpected("noBuild");
  const GatewayAssets assets = gateway_asset_names(release->assets, kGatewayOs, kGatewayArch);
  if (!assets.archive) return std::unexpected("noBuild");
  const ReleaseAsset& archive = *assets.archive;

  std::optional<std::string> checksum_file;
  if (assets.checksums) {
    auto text = fetch(client, source, assets.checksums->browser_download_url, "application/octet-stream", kChecksumCap);
    // Once the release lists a checksum file, failing to fetch it ends the install; the archive's
    // own digest is not tried instead.
    if (!text) return std::unexpected(text.error());
    checksum_file = std::move(*text);
  }
  const std::optional<std::string> digest = expected_archive_digest(checksum_file, archive);
  if (!digest) return std::unexpected("noChecksum");
  if (archive.size > kArchiveCap) return std::unexpected("badChecksum");

  // The size is shown in whole megabytes, at least 1: 31,400,000 bytes gives 31, and 400,000 would
  // give 0 but shows 1.
  set_install_step({InstallStep::Kind::downloading, std::max<uint64_t>(1, archive.size / 1'000'000), ""});
  // A known size is also the cap, so a longer body fails during the download and a shorter one is
  // caught by the size check below. Size 0 means unknown, and the general cap applies.
  auto bytes = fetch(client, source, archive.browser_download_url, "application/octet-stream",
                     archive.size != 0 ? archive.size : kArchiveCap);
  if (!bytes) return std::unexpected(bytes.error());
  set_install_step({InstallStep::Kind::verifying, 0, ""});
  if (archive.size != 0 && bytes->size() != archive.size) return std::unexpected("badChecksum");
  if (sha256_hex(*bytes) != *digest) return std::unexpected("badChecksum");

  set_install_step({InstallStep::Kind::installing, 0, ""});
  auto program = read_zip(*bytes, kGatewayOs, kGatewayArch);
  // The program is now a separate string, so the archive's memory can go before the file is
  // written. clear() alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!program) return std::unexpected(program.error());
  if (auto placed = unzip_gateway(*program); !placed) return std::unexpected(placed.error());
  return release->version;
}

// POSIX rename replaces an existing target in one step, which unzip_gateway depends on.
bool real_rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace

GatewayReleaseSource default_gateway_release_source() {
  return {"https://api.github.com/repos/" + std::string(kGatewayReleaseOwner) +
              "/go-whatsapp-web-multidevice/releases/latest",
          &is_github_download_host, ""};
}

void set_gateway_release_source(std::optional<GatewayReleaseSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

void set_gateway_rename(GatewayRename rename) { g_rename = rename; }

// For linux and amd64 the archive must begin with "whatsapp_" and end with "_linux_amd64.zip",
// whatever version stands between. The first match is taken.
GatewayAssets gateway_asset_names(const std::vector<ReleaseAsset>& assets, std::string_view os, std::string_view arch) {
  GatewayAssets out;
  const std::string suffix = "_" + std::string(os) + "_" + std::string(arch) + ".zip";
  for (const ReleaseAsset& a : assets) {
    if (a.name.size() > 8 && a.name.starts_with("whatsapp_") && a.name.ends_with(suffix)) {
      out.archive = a;
      break;
    }
  }
  const std::string own = os == "windows" ? "checksums-windows.txt"
                          : os == "linux" ? "checksums-linux.txt"
                                          : "checksums-macos.txt";
  // The system's own checksum file is preferred; the general one is used only when the release
  // lacks it.
  for (const std::string& wanted : {own, std::string("checksums.txt")}) {
    const auto found = std::find_if(assets.begin(), assets.end(), [&](const ReleaseAsset& a) { return a.name == wanted; });
    if (found == assets.end()) continue;
    out.checksums = *found;
    break;
  }
  return out;
}

// The checksum file comes first. The digest published with the asset is used when there is no such
// file or no line in it fits the archive.
std::optional<std::string> expected_archive_digest(const std::optional<std::string>& checksum_file,
                                                   const ReleaseAsset& archive) {
  if (checksum_file) {
    const std::string text = platform::utf8_lossy(*checksum_file);
    size_t start = 0;
    // `<=` lets the last line count without a newline. For "ab" the line ends at 2, the next start
    // is 3, and the loop stops.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::vector<std::string_view> words;
      std::string_view line = std::string_view(text).substr(start, end - start);
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
      // A line counts only as exactly two words, digest then the full archive name. A carriage
      // return is white space here, so CRLF files work too.
      if (words.size() == 2 && words[1] == archive.name && is_hex64(words[0])) return lower(words[0]);
      start = end + 1;
    }
  }
  // "sha256:" has 7 characters and the hex digest 64, hence 71.
  if (archive.digest && archive.digest->size() == 71 && archive.digest->starts_with("sha256:") &&
      is_hex64(std::string_view(*archive.digest).substr(7)))
    return lower(std::string_view(*archive.digest).substr(7));
  return std::nullopt;
}

std::expected<std::string, std::string> read_zip(std::string_view archive, std::string_view os, std::string_view arch) {
  auto entries = read_zip_directory(archive);
  if (!entries) return std::unexpected("unzipFailed");
  const std::string ext = os == "windows" ? ".exe" : "";
  const std::string pair = std::string(os) + "-" + std::string(arch);
  // Names are tried in order over the whole archive, so a match for the system and processor beats
  // a plain "whatsapp" wherever they stand. Only the last path part is compared:
  // "dist/linux-amd64" fits "linux-amd64".
  for (const std::string& wanted : {pair + ext, pair, "whatsapp" + ext}) {
    for (const ZipEntry& entry : *entries) {
      if (entry.name.ends_with('/')) continue;
      const size_t slash = entry.name.rfind('/');
      if (std::string_view(entry.name).substr(slash == std::string::npos ? 0 : slash + 1) != wanted) continue;
      auto program = read_zip_entry(archive, entry, kProgramCap);
      // A fitting entry that can not be unpacked ends the search; no other name is tried in its
      // place.
      if (!program) return std::unexpected("unzipFailed");
      return std::move(*program);
    }
  }
  return std::unexpected("noBuild");
}

std::expected<void, std::string> unzip_gateway(std::string_view program) {
  const auto failed = std::unexpected(std::string("unzipFailed"));
  std::error_code error;
  fs::create_directories(gateway_dir(), error);
  if (error) return failed;
  // A new file of its own beside the program, created exclusively: a link planted at a fixed name
  // there can not send the program elsewhere.
  auto created = platform::create_save_temp(gateway_exe_path(), 0755);
  if (!created) return failed;
  const fs::path temporary = created->path;
  // Each failure after the temporary file exists must go through here, so that no partial program
  // is left beside the real one.
  const auto give_up = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return failed;
  };
  // From here the descriptor is closed by hand, so nothing may return before the close below.
  const int fd = created->fd.release();
  // The creation mode passes through the umask; the program must be executable whatever it is.
  bool written = ::fchmod(fd, 0755) == 0 && platform::write_all(fd, program).has_value() && ::fsync(fd) == 0;
  // close stands on the left so that it runs even when writing failed; the other way round, &&
  // would skip it and leak the descriptor. Its result counts because it can report a late write
  // error.
  written = ::close(fd) == 0 && written;
  if (!written) return give_up();
  // Stopped only once the new file is complete, so a failed write leaves the running gateway
  // alone.
  stop_gateway_process();
  // One rename replaces the old program: whatever fails, the old one or the new one is in place.
  const GatewayRename rename = g_rename.load();
  if (!(rename ? rename : &real_rename)(temporary.string(), gateway_exe_path().string())) return give_up();
  return {};
}

void set_install_step(InstallStep step) {
  {
    // The inner block lets go of the state before publishing.
    auto state = whatsapp_state();
    state->install = std::move(step);
  }
  publish_whatsapp();
}

void install_gateway() {
  const GatewayReleaseSource source = release_source();
  HttpClientOptions options;
  options.user_agent = "Nubix";
  options.connect_timeout = std::chrono::seconds(15);
  options.timeout = std::chrono::seconds(600);
  // Redirects come back to fetch, which checks the host of each before following it.
  options.max_redirects = 0;
  options.extra_ca_file = source.extra_ca_file;
  const HttpClient client(std::move(options));

  auto installed = download_and_check(client, source);
  if (!installed) {
    app_log("whatsapp: GOWA install failed: " + installed.error());
    return set_install_step({InstallStep::Kind::failed, 0, installed.error()});
  }
  const std::string& version = *installed;
  // The credential store may be slow: the gateway address goes before the lock is taken.
  (void)set_link_secret("whatsapp-url", "");
  {
    // The preferences and the done step change under one hold, so nobody sees the install finished
    // with the old settings.
    auto state = whatsapp_state();
    state->prefs.gowaVersion = version;
    state->prefs.gateway = "gowa";
    state->prefs.gowaPath = gateway_exe_path().string();
    state->prefs.autoStart = true;
    (void)save_whatsapp_prefs(state->prefs);
    // Keeps the address in memory in step with the stored one cleared above.
    state->url.clear();
    state->install = {InstallStep::Kind::done, 0, version};
  }
  app_log("whatsapp: GOWA " + version + " installed (" + std::string(kGatewayOs) + " " + std::string(kGatewayArch) + ")");
  // Comes last, after the state is released and the new preferences are in place for the restart
  // to use.
  restart_whatsapp();
}

void request_gateway_install() {
  {
    auto state = whatsapp_state();
    // The test and the change to checking share one hold of the state. Of two quick requests, the
    // second already finds checking and returns, so only one install is posted.
    switch (state->install.kind) {
      case InstallStep::Kind::checking:
      case InstallStep::Kind::downloading:
      case InstallStep::Kind::verifying:
      case InstallStep::Kind::installing:
        return;  // one install at a time
      // A finished or failed install may be started again.
      default:
        break;
    }
    state->install = {InstallStep::Kind::checking, 0, ""};
  }
  publish_whatsapp();
  asio::post(async_runtime().blocking(), [] { install_gateway(); });
}
