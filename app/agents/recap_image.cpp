/*
 * Turns the base64 text of a rendered recap card into a PNG file on disk and can open the folder
 * it went to. recap_save_png checks the size, decodes, compares the signature, picks the first
 * existing folder and writes under a name not yet taken. The path written is put into the shared
 * recap store, under that store's lock, and recap_reveal_saved later reads it from there. Nothing
 * is written until the whole text has decoded and begins like a PNG.
 */
#include "app/agents/recap_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/agents/recap_store.h"
#include "app/foundation/translate.h"
#include "platform/env.h"
#include "platform/process.h"

// POSIX leaves it to the program to declare this; open_folder passes it on so the child gets our
// environment.
extern char** environ;

namespace {

// Unsigned because 137 does not fit a signed char.
constexpr unsigned char kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// fsync makes a late write error show up here, while the caller can still delete the file and
// report it.
std::expected<void, std::string> write_synced(int fd, const std::string& bytes) {
  if (auto written = platform::write_all(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Exclusive create under the first free name; returns the path written.
std::expected<std::filesystem::path, std::string> save_under_free_name(const std::filesystem::path& folder,
                                                                     const std::string& base, const std::string& bytes) {
  // The second try is "base (2).png", the last "base (999).png".
  for (int n = 1; n <= 999; ++n) {
    const std::string name = n == 1 ? base + ".png" : base + " (" + std::to_string(n) + ").png";
    const std::filesystem::path path = folder / name;
    // O_EXCL makes the check for a free name and the creation one step, so an existing picture is
    // never overwritten, even when two saves run at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number; a full disk or a missing permission would
      // fail for each of them.
      if (errno == EEXIST) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    auto written = write_synced(fd, bytes);
    const int close_result = ::close(fd);
    // The close error counts only when the write succeeded, so the first cause is the one
    // reported.
    if (written && close_result != 0) written = std::unexpected(std::string(std::strerror(errno)));
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return path;
  }
  return std::unexpected(std::string("too many recap images with this name"));
}

// xdg-open on a folder, not waited for; its exit is collected on a short-lived thread.
void open_folder(const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string target = folder.string();
  // The folder is one argument and no shell is involved, so spaces or quotes in the path need no
  // escaping.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // No child exists after a failed spawn, so there is nothing to wait for.
  if (rc != 0) return;
  // Without this wait the finished child would stay a zombie as long as the program runs; the pid
  // is captured by value because the function returns first.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::optional<std::string> decode_recap_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Holds the latest bits, of which the lowest count are not yet written. For "TW" the values 19
  // and 22 give 1238 with 12 bits; shifting right by 4 gives 77, "M", and 4 bits wait for the next
  // character.
  uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    // After the first "=" only more "=" and line breaks may follow.
    if (padding) return std::nullopt;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;  // a final incomplete group of bits is dropped
}

std::string recap_image_base_name(const std::string& week) {
  // Only digits and dashes in the date form get into the file name; a week such as "a/b" gives the
  // plain name, so no separator reaches the path.
  return is_recap_week(week) ? "Nubix weekly recap " + week : "Nubix weekly recap";
}

// The order is the order of preference. The list is empty when neither a home folder nor OneDrive
// is known, and recap_save_png then answers with an error.
std::vector<std::filesystem::path> recap_image_folders() {
  std::vector<std::filesystem::path> folders;
  const auto home = platform::home_base_dir();
  if (home) folders.push_back(std::filesystem::path(*home) / "Pictures");
  if (auto onedrive = platform::env_var("OneDrive")) folders.push_back(std::filesystem::path(*onedrive) / "Pictures");
  if (home) folders.push_back(std::filesystem::path(*home) / "Downloads");
  // Without either the picture still gets saved, where the user's own files are.
  if (home) folders.push_back(std::filesystem::path(*home));
  return folders;
}

std::expected<Json, std::string> recap_save_png(const std::string& data, const std::string& week) {
  const auto folders = recap_image_folders();
  if (data.size() > kMaxRecapImageText) return std::unexpected(translate("The image is too large."));
  std::string_view body = data;
  // "data:" takes positions 0 to 4, so the comma can come at 5 at the earliest. In
  // "data:image/png;base64,iVBO" it is at 21 and 22 characters are removed.
  if (const auto comma = body.find(','); comma != std::string_view::npos && comma >= 5 && body.starts_with("data:"))
    body.remove_prefix(comma + 1);
  const auto bytes = decode_recap_base64(body);
  if (!bytes || bytes->size() < 8 || std::memcmp(bytes->data(), kPngSignature, 8) != 0)
    return std::unexpected(translate("The image could not be read."));

  std::optional<std::filesystem::path> folder;
  for (const auto& f : folders) {
    std::error_code ec;
    // The error_code form does not throw; a folder that cannot be examined is passed over like a
    // missing one.
    if (std::filesystem::is_directory(f, ec)) {
      folder = f;
      break;
    }
  }
  if (!folder) return std::unexpected(translate("No Pictures or Downloads folder to save into."));

  auto saved = save_under_free_name(*folder, recap_image_base_name(week), *bytes);
  if (!saved) return std::unexpected(translate("Could not save the image: {error}", {{"error", saved.error()}}));
  // The result is ignored on purpose: with no store loaded the picture is still saved, only not
  // remembered for recap_reveal_saved.
  with_recap_store([&](recap::Store& store) { store.last_saved_image = *saved; });
  return Json(saved->string());
}

std::expected<Json, std::string> recap_reveal_saved() {
  std::optional<std::filesystem::path> last;
  // The path is copied out so that xdg-open is started after the store's lock is released.
  with_recap_store([&](recap::Store& store) { last = store.last_saved_image; });
  if (last && last->has_parent_path()) open_folder(last->parent_path());
  return Json(nullptr);
}
