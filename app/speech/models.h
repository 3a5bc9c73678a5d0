#pragma once
// The speech model sets: the fixed table of files (built in; NUBIX_MODEL_TABLE may replace the
// address, digest and size of rows, see below), where they live, whether a set is complete, the
// download that fetches and verifies the missing files, and the "speech-models" status.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "app/foundation/github_release.h"
#include "app/foundation/json.h"

struct ModelFile {
  std::string name;
  std::string url;     // one file at a fixed revision or release; a row without one is never downloaded
  std::string sha256;  // 64 lower-case hex digits; a file without one is never accepted
  uint64_t size = 0;
};

struct ModelSet {
  std::string name;  // also the folder name
  std::vector<ModelFile> files;
};

inline constexpr const char* kRecognizerSet = "parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* kDiarizerSet = "diarizer";
inline constexpr uint64_t kModelsTotalBytes = 700'300'442;
inline constexpr int kModelsDownloadMb = 700;

// The two sets in download order. NUBIX_MODEL_TABLE names a JSON file holding an array of
// {"set","file","url","sha256","size"} rows; each replaces url, digest and size of the row with the
// same set and file (tests point the download at a local server with it). Read on every call.
std::vector<ModelSet> model_sets();
// The set of that name from model_sets(); an empty set for an unknown name.
ModelSet model_set(const std::string& name);

std::filesystem::path model_dir(const std::string& set);              // local_data_dir()/Models/<set>
std::string model_file_path(const std::string& set, const std::string& file);
// Every file of the set exists with exactly the table's size (digests are not read here).
bool models_present(const ModelSet& set);

// Every file's SHA-256 matches the table. A marker in the set's folder remembers the size and
// modification time of files already checked, so each file is hashed once until it changes.
// The error names the first file that failed.
std::expected<void, std::string> verify_model_digests(const ModelSet& set);

// {"parakeet":{"state":...},"downloadMb":700}
Json speech_models_status();
// Sends "speech-models" to every window, then calls the follow-up (see below).
void emit_speech_models();

// Where the hubs may send a download: the Hugging Face hub and its content store (huggingface.co,
// hf.co and their subdomains), GitHub and its release-asset store (github.com, *.githubusercontent.com).
bool is_model_download_host(std::string host);
// Redirects the download follows itself for one file, each only to https on an allowed host; any
// other redirect ends the download as a status outside 200..299 would.
inline constexpr int kModelRedirects = 5;

// The hosts the download's redirects may lead to and how it reaches them: the hubs by default;
// a test's local server with its certificate, and its names pinned to this computer (no proxy then).
struct ModelDownloadSource {
  HostRule host_allowed = &is_model_download_host;
  std::string extra_ca_file;
  std::vector<std::string> pinned_addresses;  // "host:port:address", as HttpClientOptions
};
void set_model_download_source(std::optional<ModelDownloadSource> source);  // nullopt: the default

// flow_models_download: starts the download on the asynchronous runtime unless one runs.
void start_speech_models_download();
// The download task itself (blocking; run off the main thread).
void download_speech_models();
// flow_models_remove: unloads the recognizer and deletes both model folders.
void remove_speech_models();

// Called after every "speech-models" event: the wake-phrase listener re-evaluates whether to run.
void set_speech_models_follow_up(std::function<void()> follow_up);

// Lower-case hex SHA-256 of a file, read in pieces; an error text when it cannot be read.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);
