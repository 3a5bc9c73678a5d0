#pragma once
// The gateway installer: fetches the latest Linux build of the gowa gateway from its project's
// GitHub releases, checks the archive's SHA-256 against a digest fetched from GitHub too, takes the
// program out of the ZIP archive in memory, puts it in place as gateway_exe_path() and switches the
// preferences to it. Progress and outcome are only the `install` step of the WhatsApp state.
//
// Nothing is written before the digest matches; no name from the archive becomes a path; the old
// program stays in place until the new one has been written completely and moved over it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/github_release.h"
#include "app/whatsapp/state.h"

// The gateway project's GitHub owner (build constant) and this build's target words.
inline constexpr std::string_view kGatewayReleaseOwner = "aldinokemal";
inline constexpr std::string_view kGatewayOs = "linux";
inline constexpr std::string_view kGatewayArch = "amd64";

// Caps of the three downloads and of the program.
inline constexpr uint64_t kReleaseCap = 8'388'608;
inline constexpr uint64_t kChecksumCap = 65'536;
inline constexpr uint64_t kArchiveCap = 157'286'400;
inline constexpr uint64_t kProgramCap = 209'715'200;
// Redirects the installer follows itself in one chain.
inline constexpr int kInstallerRedirects = 4;

// Where the release is looked up and which hosts the downloads may use: GitHub's, unless a test
// points them at its own server (with the certificate that server uses).
struct GatewayReleaseSource {
  std::string release_url;
  HostRule host_allowed = &is_github_download_host;
  std::string extra_ca_file;
};
GatewayReleaseSource default_gateway_release_source();
void set_gateway_release_source(std::optional<GatewayReleaseSource> source);  // nullopt: the default

// The program archive ("whatsapp_…_<os>_<arch>.zip") and the checksum file of a release's assets.
struct GatewayAssets {
  std::optional<ReleaseAsset> archive;
  std::optional<ReleaseAsset> checksums;
};
GatewayAssets gateway_asset_names(const std::vector<ReleaseAsset>& assets, std::string_view os, std::string_view arch);

// The expected digest of the archive (64 lower-case hex digits): from the first line of the
// checksum file that reads "<64 hex> <archive name>", else from the asset's "sha256:<64 hex>".
std::optional<std::string> expected_archive_digest(const std::optional<std::string>& checksum_file,
                                                   const ReleaseAsset& archive);

// The program out of the archive: the entry named "<os>-<arch>", else "whatsapp" (in any folder;
// the earlier name wins, then directory order). Failure: "noBuild" or "unzipFailed".
std::expected<std::string, std::string> read_zip(std::string_view archive, std::string_view os, std::string_view arch);

// Writes the program as gowa.download (mode 0755, flushed), stops the gateway child and moves the
// file over gateway_exe_path() in one rename. Failure: "unzipFailed", with the old program in place.
std::expected<void, std::string> unzip_gateway(std::string_view program);

// Replaces the state's install step, then publishes the views.
void set_install_step(InstallStep step);

// The whole installation, blocking (downloads of up to 150 MiB): run it on the blocking pool.
void install_gateway();

// The body of whatsapp_install: unless an install runs, sets the step to checking, publishes and
// starts install_gateway on the blocking pool. Returns at once.
void request_gateway_install();

// Tests: the rename of gowa.download over the program (std::filesystem::rename unless replaced).
using GatewayRename = bool (*)(const std::string& from, const std::string& to);
void set_gateway_rename(GatewayRename rename);  // nullptr: the real one
