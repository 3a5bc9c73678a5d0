/*
 * Keeps the speech models on disk: it builds the table of files, downloads those that are missing
 * or wrong, checks digests and reports the outcome as a status event. Starting a download marks
 * the shared status as running and posts a blocking task, which walks the sets in table order and
 * gives a file its final name only after size and SHA-256 match. The status, the download source
 * and the follow-up callback sit behind separate mutexes. emit_speech_models locks the status and
 * follow-up mutexes itself, so a caller must have released both. The presence check compares sizes
 * only and does not prove the contents.
 */
#include "app/speech/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/foundation/config_file.h"
#include "app/foundation/events.h"
#include "app/foundation/http.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/sha256.h"
#include "app/foundation/url.h"
#include "app/speech/recognizer.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kParakeetAt =
    "https://huggingface.co/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/"
    "2bda32ec70b097a55adaa07d9a7173915b43cc78/";
constexpr const char* kSegmentationAt =
    "https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/"
    "9403a6902bb58e3d5ae8c7e77c3422de279db2e0/";
// A release asset (a fixed file of a published release): the hub revision that holds the same file
// could not be confirmed, the release file and its digest could.
constexpr const char* kEmbeddingAt = "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/";

// Each address names one file at a fixed revision or release; the digest decides whether what
// arrives (wherever the hub sends the download) is that file.
std::vector<ModelSet> built_in_sets() {
  // The six sizes below add up to 700,300,442, the value of kModelsTotalBytes that the progress
  // fraction is divided by. A changed size needs a changed constant, or the fraction no longer
  // ends at 1.
  const std::string parakeet = kParakeetAt;
  return {
      {kRecognizerSet,
       {{"encoder.int8.onnx", parakeet + "encoder.int8.onnx", "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247",
         652'184'281},
        {"decoder.int8.onnx", parakeet + "decoder.int8.onnx", "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e",
         11'845'275},
        {"joiner.int8.onnx", parakeet + "joiner.int8.onnx", "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3",
         6'355'277},
        {"tokens.txt", parakeet + "tokens.txt", "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93'939}}},
      {kDiarizerSet,
       {{"segmentation.int8.onnx", std::string(kSegmentationAt) + "model.int8.onnx",
         "d582f4b4c6b48205de7e0643c57df0df5615a3c176189be3fc461e9d18827b5d", 1'540'506},
        {"embedding.onnx", std::string(kEmbeddingAt) + "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
         "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2", 28'281'164}}},
  };
}

// Edits the built-in rows in place. A row that names an unknown set or file matches nothing and is
// dropped, so the override can change entries but not add any.
void apply_table_override(std::vector<ModelSet>& sets) {
  auto path = platform::env_var("NUBIX_MODEL_TABLE");
  if (!path) return;
  auto bytes = read_text_file(*path);
  // An unreadable file, an empty optional and broken JSON all end up as a discarded value, so the
  // single is_array test below covers every one of these failures.
  const Json rows = bytes && *bytes ? read_json_or_discarded(**bytes) : Json(Json::value_t::discarded);
  if (!rows.is_array()) {
    app_log("speech models: " + *path + " is not a JSON array of model rows; the built-in table stays");
    return;
  }
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    // A missing or non-string key reads as empty text. A matching row without "url" or "sha256"
    // therefore clears that field, and download_file then refuses the file; a row without "size"
    // keeps the built-in size.
    const auto text = [&](const char* key) { return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : ""; };
    for (auto& set : sets) {
      if (set.name != text("set")) continue;
      for (auto& file : set.files) {
        if (file.name != text("file")) continue;
        file.url = text("url");
        file.sha256 = text("sha256");
        if (row.contains("size") && row["size"].is_number_unsigned()) file.size = row["size"].get<uint64_t>();
      }
    }
  }
}

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
// Read and written only with source_mutex held. An empty optional means the default source.
std::optional<ModelDownloadSource>& source_override() {
  static std::optional<ModelDownloadSource> s;
  return s;
}
ModelDownloadSource download_source() {
  // Returns a copy, so a download that has begun keeps its source even if
  // set_model_download_source replaces it meanwhile.
  std::lock_guard lock(source_mutex());
  return source_override().value_or(ModelDownloadSource{});
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Scheme and host only: the path, the query and any port are left out, which keeps signed values
// out of the log.
std::string origin_of(const std::string& url) {
  const auto parsed = parse_url(url);
  return parsed && parsed->host ? parsed->scheme + "://" + *parsed->host : std::string("an unreadable address");
}

// The response for the file, the redirects followed here: the hub answers a file with a redirect to
// its content store. A redirect that is not followed is returned as it is, and its status fails
// the file. The log names only where it led (a store's address carries signed query values).
std::expected<HttpResponse, std::string> open_model_file(const HttpClient& client, const ModelDownloadSource& source,
                                                         const ModelFile& file) {
  std::string current = file.url;
  // The counter allows five redirects, so at most six requests go out for one file. If the sixth
  // answer is a redirect as well, it is returned unfollowed and its 3xx status makes download_file
  // fail.
  for (int followed = 0;; ++followed) {
    auto response = client.send({.url = current});
    if (!response || !is_redirect(response->status())) return response;
    const auto location = response->header("Location");
    // Location may be relative, so it is resolved against the address that just answered, which
    // after the first hop is no longer file.url.
    const auto target = location ? resolve_url(current, *location) : std::nullopt;
    if (!target || !is_https_url_on(*target, source.host_allowed)) {
      app_log("speech models: " + file.name + ": a redirect to " + (target ? origin_of(*target) : "nowhere") +
              " is not followed (only https on the model hosts)");
      return response;
    }
    if (followed == kModelRedirects) {
      app_log("speech models: " + file.name + ": more than " + std::to_string(kModelRedirects) + " redirects");
      return response;
    }
    current = *target;
  }
}

// Shared by the download task and whoever asks for the status; the fields are touched only under
// the mutex. The mutex is not recursive, and speech_models_status locks it, so no event may be
// sent while it is held.
struct DownloadStatus {
  std::mutex mutex;
  std::optional<std::string> error;
  double fraction = 0;
  bool downloading = false;
};

DownloadStatus& status() {
  static DownloadStatus s;
  return s;
}

std::mutex& follow_up_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& follow_up() {
  static std::function<void()> f;
  return f;
}

// An open file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Not copyable, since two owners would close the same descriptor number twice. Setting fd to -1
  // hands the closing over to someone else.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string errno_text(int err) { return std::strerror(err); }

// Fetches one file into a temporary, hashing as it writes, and renames it over the target after
// size and digest match. `done` is the byte count of the files before this one and serves only the
// progress fraction. progress_clock belongs to the caller, so the event throttle carries on from
// one file to the next.
std::expected<void, std::string> download_file(const HttpClient& client, const ModelDownloadSource& source,
                                               const ModelSet& set, const ModelFile& file, uint64_t done,
                                               std::chrono::steady_clock::time_point& progress_clock) {
  if (file.url.empty() || file.sha256.empty())
    return std::unexpected(file.name + ": the model table holds no verified address and digest for it");
  auto response = open_model_file(client, source, file);
  if (!response) return std::unexpected(response.error());
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(file.name + " \u2014 HTTP " + std::to_string(response->status()));

  const fs::path target = fs::path(model_dir(set.name)) / file.name;
  // A new file of a name of its own, created exclusively: nothing placed in the folder beforehand
  // (a link at a fixed name) can send the download elsewhere. Removed unless it becomes the target.
  auto temp = platform::create_save_temp(target, 0644);
  if (!temp) return std::unexpected(temp.error());
  const fs::path part = temp->path;
  // Holds a reference to `part`, which must therefore be declared before it. On an early return
  // the inner Fd closes first, then this removes the partial file.
  struct RemoveUnlessKept {
    const fs::path& path;
    bool kept = false;
    ~RemoveUnlessKept() {
      if (kept) return;
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{part};
  uint64_t written = 0;
  Sha256 sha;
  {
    Fd out(temp->fd.release());
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) return std::unexpected(chunk.error());
      // An engaged result without a chunk marks the end of the body; an error was already returned
      // above, so a broken transfer is not mistaken for a finished one.
      if (!*chunk) break;
      const std::string& bytes = **chunk;
      if (auto ok = platform::write_all(out.fd, bytes); !ok) return std::unexpected(ok.error());
      sha.update(bytes.data(), bytes.size());
      written += bytes.size();
      if (written > file.size) break;  // already too long: no need to read the rest
      const auto now = std::chrono::steady_clock::now();
      // At most one event per 250 ms, because each one goes to every window and runs the
      // follow-up.
      if (now - progress_clock > std::chrono::milliseconds(250)) {
        progress_clock = now;
        {
          std::lock_guard lock(status().mutex);
          // With the encoder finished, `done` is 652,184,281, so the decoder starts at about 0.931
          // of 700,300,442.
          status().fraction = static_cast<double>(done + written) / static_cast<double>(kModelsTotalBytes);
        }
        // Outside the block above on purpose: building the event locks the status mutex again and
        // would deadlock inside it.
        emit_speech_models();
      }
    }
    // The size test also catches a body cut short and the early break for one that is too long.
    // The digest then decides about the contents.
    if (written != file.size || sha.hex() != file.sha256)
      return std::unexpected(file.name + ": the file that came in is not the expected one");
    // On the disk before its name counts: a crash must not leave a model of the right size
    // whose bytes never arrived.
    if (::fsync(out.fd) != 0) return std::unexpected(errno_text(errno));
    // Closed by hand because a destructor could not report a failed close. The descriptor is set
    // to -1 on both paths so that Fd does not close a number that another thread may have been
    // given by then.
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return std::unexpected(errno_text(errno));
    }
    out.fd = -1;
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(ec.message());
  // After the rename the temporary name is gone, so the cleanup has nothing left to remove, even
  // if the folder sync below fails. In that case the file stays in place and the next run checks
  // it again.
  cleanup.kept = true;
  if (auto synced = platform::sync_folder(target.parent_path()); !synced) return std::unexpected(synced.error());
  return {};
}

// The digest marker: {"<file>":{"size":n,"mtime":ns,"sha256":"..."}} of files that matched.
constexpr const char* kMarkerName = ".checked.json";

// Whole nanoseconds, so two writes within the same second can still be told apart: 5 s and 20 ns
// become 5,000,000,020.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether the file in place holds the expected bytes: vouched for by the marker while its size and
// time are those it was checked at, else hashed now.
bool model_file_verified(const ModelSet& set, const ModelFile& file) {
  if (file.sha256.empty()) return false;
  const fs::path path = model_dir(set.name) / file.name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The expected digest is part of the entry, so a changed table row makes the old marker entry
  // worthless even though the file itself did not change.
  const Json seen = {{"size", static_cast<uint64_t>(st.st_size)}, {"mtime", mtime_ns(st)}, {"sha256", file.sha256}};
  if (auto bytes = read_text_file(model_dir(set.name) / kMarkerName); bytes && *bytes) {
    const Json marker = read_json_or_discarded(**bytes);
    if (marker.is_object() && marker.contains(file.name) && marker[file.name] == seen) return true;
  }
  auto digest = file_sha256(path);
  return digest && *digest == file.sha256;
}

// Stops at the first failure. Files finished before it stay in place and are skipped next time, so
// a retry resumes at the failed file, though from that file's first byte.
std::expected<void, std::string> run_download() {
  const ModelDownloadSource source = download_source();
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(20);
  options.read_timeout = std::chrono::seconds(60);
  options.max_redirects = 0;  // followed in open_model_file, to allowed hosts only
  options.user_agent = "Nubix/0.5.9";
  options.extra_ca_file = source.extra_ca_file;
  options.pinned_addresses = source.pinned_addresses;
  options.no_proxy = !source.pinned_addresses.empty();
  const HttpClient client(options);

  uint64_t done = 0;
  auto progress_clock = std::chrono::steady_clock::now();
  for (const auto& set : model_sets()) {
    std::error_code ec;
    fs::create_directories(model_dir(set.name), ec);
    if (ec) return std::unexpected(ec.message());
    for (const auto& file : set.files) {
      std::error_code size_ec;
      const auto have = fs::file_size(model_dir(set.name) / file.name, size_ec);
      // The right size is not enough: a file whose bytes are not the expected ones is fetched again.
      if (!size_ec && have == file.size && model_file_verified(set, file)) {
        // Files already present count as progress, so a resumed download does not start at zero.
        done += file.size;
        continue;
      }
      if (auto ok = download_file(client, source, set, file, done, progress_clock); !ok) return ok;
      done += file.size;
    }
  }
  return {};
}


}  // namespace

// Compares in lower case, as host names ignore case. The dot check makes a match end at a label
// boundary: "cdn.hf.co" passes, "nothf.co" does not.
bool is_model_download_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at_or_under = [&](std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
  };
  return at_or_under("huggingface.co") || at_or_under("hf.co") || host == "github.com" ||
         (host.ends_with(".githubusercontent.com") && host.size() > std::string_view(".githubusercontent.com").size());
}

// Takes effect with the next download, since a running one works on its own copy.
void set_model_download_source(std::optional<ModelDownloadSource> source) {
  std::lock_guard lock(source_mutex());
  source_override() = std::move(source);
}

std::vector<ModelSet> model_sets() {
  auto sets = built_in_sets();
  apply_table_override(sets);
  return sets;
}

ModelSet model_set(const std::string& name) {
  for (auto& set : model_sets())
    if (set.name == name) return set;
  return {name, {}};
}

fs::path model_dir(const std::string& set) { return local_data_dir() / "Models" / set; }

std::string model_file_path(const std::string& set, const std::string& file) { return (model_dir(set) / file).string(); }

// Cheap enough to run for every status query, as no contents are read. A set without files counts
// as present.
bool models_present(const ModelSet& set) {
  for (const auto& file : set.files) {
    std::error_code ec;
    const auto size = fs::file_size(model_file_path(set.name, file.name), ec);
    if (ec || size != file.size) return false;
  }
  return true;
}

// Blocks until the whole file is read, in pieces of 1 MiB. A read interrupted by a signal is
// repeated instead of being reported as an error.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected(errno_text(errno));
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
  }
  return sha.hex();
}

// Goes through the files in table order and hashes only those the marker does not vouch for. A
// missing or malformed marker is treated as empty, which costs a full hash but is no error.
std::expected<void, std::string> verify_model_digests(const ModelSet& set) {
  const fs::path marker_path = model_dir(set.name) / kMarkerName;
  Json marker = Json::object();
  if (auto bytes = read_text_file(marker_path); bytes && *bytes) {
    marker = read_json_or_discarded(**bytes);
    if (!marker.is_object()) marker = Json::object();
  }
  bool changed = false;
  for (const auto& file : set.files) {
    if (file.sha256.empty()) return std::unexpected(file.name + ": no verified digest is known for it");
    const fs::path path = model_dir(set.name) / file.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(file.name + ": " + errno_text(errno));
    // Taken before hashing: if the file is written to while it is being read, its later time no
    // longer equals the recorded one and the entry stops counting.
    const Json seen = {{"size", static_cast<uint64_t>(st.st_size)}, {"mtime", mtime_ns(st)}, {"sha256", file.sha256}};
    if (marker.contains(file.name) && marker[file.name] == seen) continue;
    auto digest = file_sha256(path);
    if (!digest) return std::unexpected(file.name + ": " + digest.error());
    if (*digest != file.sha256) {
      if (marker.erase(file.name) > 0) changed = true;
      // Saved before the error return, so the stale entry is gone and matches found earlier in
      // this pass are kept. A failed marker write is ignored, as it only means hashing again
      // later.
      if (changed) (void)platform::replace_file(marker_path, marker.dump(), 0666, platform::Durability::on_disk);
      return std::unexpected(file.name + ": its digest is not the expected one");
    }
    marker[file.name] = seen;
    changed = true;
  }
  if (changed) (void)platform::replace_file(marker_path, marker.dump(), 0666, platform::Durability::on_disk);
  return {};
}

// The order of the cases matters. A running download wins over what is on disk, and complete files
// win over an old error, so "failed" appears only while something is still missing.
Json speech_models_status() {
  std::lock_guard lock(status().mutex);
  Json parakeet = Json::object();
  if (status().downloading) {
    parakeet["state"] = "downloading";
    parakeet["fraction"] = status().fraction;
  } else if (models_present(model_set(kRecognizerSet)) && models_present(model_set(kDiarizerSet))) {
    parakeet["state"] = "ready";
  } else if (!status().error) {
    parakeet["state"] = "missing";
  } else {
    parakeet["state"] = "failed";
    parakeet["error"] = *status().error;
  }
  return {{"parakeet", parakeet}, {"downloadMb", kModelsDownloadMb}};
}

void set_speech_models_follow_up(std::function<void()> f) {
  std::lock_guard lock(follow_up_mutex());
  follow_up() = std::move(f);
}

void emit_speech_models() {
  event_emitter()->emit_all("speech-models", speech_models_status());
  std::function<void()> f;
  {
    std::lock_guard lock(follow_up_mutex());
    // Copied under the lock and called without it, so the callback may install another follow-up
    // without deadlocking.
    f = follow_up();
  }
  if (f) f();
}

void download_speech_models() {
  auto result = run_download();
  {
    std::lock_guard lock(status().mutex);
    // Cleared before the event below, which would otherwise still report "downloading" after the
    // task has ended.
    status().downloading = false;
    if (result) {
      app_log("speech models downloaded");
    } else {
      status().error = result.error();
      app_log("speech models download failed: " + result.error());
    }
  }
  emit_speech_models();
}

void start_speech_models_download() {
  {
    std::lock_guard lock(status().mutex);
    // Test and set happen under one lock, so of two simultaneous calls only one posts a task.
    if (status().downloading) return;
    status().downloading = true;
    status().fraction = 0;
    status().error.reset();
  }
  // Sent before the task is posted, so the start at fraction 0 is announced ahead of any progress
  // or result.
  emit_speech_models();
  boost::asio::post(async_runtime().io(), [] { download_speech_models(); });
}

void remove_speech_models() {
  // The loaded recognizer goes first, so that the slot does not go on serving a model whose files
  // are deleted.
  unload_recognizer();
  std::error_code ignored;
  fs::remove_all(model_dir(kRecognizerSet), ignored);
  fs::remove_all(model_dir(kDiarizerSet), ignored);
  {
    std::lock_guard lock(status().mutex);
    // Without this reset an earlier download error would turn the status into "failed" instead of
    // "missing" after a removal.
    status().error.reset();
  }
  emit_speech_models();
}
