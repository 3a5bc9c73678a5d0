#include "platform/desktop_apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace platform {

namespace {

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool ends_with_desktop(const fs::path& p) {
  const std::string name = p.filename().string();
  constexpr std::string_view kExt = ".desktop";
  if (name.size() <= kExt.size()) return false;
  return std::equal(kExt.begin(), kExt.end(), name.end() - static_cast<long>(kExt.size()),
                    [](char want, char got) { return std::tolower(static_cast<unsigned char>(got)) == want; });
}

bool flag(GKeyFile* file, const char* key) {
  return g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr) != FALSE;
}

// The menu name of a shown application entry; empty for anything else.
std::string shown_name(const fs::path& entry) {
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr)) return "";
  gchar* type = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
  const bool application = type && std::string_view(type) == G_KEY_FILE_DESKTOP_TYPE_APPLICATION;
  g_free(type);
  if (!application || flag(file.get(), G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY) || flag(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN))
    return "";
  gchar* name = g_key_file_get_locale_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr, nullptr);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

}  // namespace

std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders;
  std::string data_home = env_or_empty("XDG_DATA_HOME");
  if (data_home.empty()) {
    const std::string home = env_or_empty("HOME");
    if (!home.empty()) data_home = home + "/.local/share";
  }
  if (!data_home.empty()) folders.push_back(fs::path(data_home) / "applications");
  std::string dirs = env_or_empty("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) folders.push_back(fs::path(dirs.substr(start, end - start)) / "applications");
    start = end + 1;
  }
  return folders;
}

std::vector<DesktopApp> list_desktop_apps() {
  std::vector<DesktopApp> apps;
  std::set<std::string> seen_ids;
  for (const fs::path& folder : application_folders()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    std::vector<fs::path> entries;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || !ends_with_desktop(it->path())) continue;
      entries.push_back(it->path());
    }
    // A fixed order within a folder, whatever the file system's listing order.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      // The desktop id: the path below the folder with "/" turned into "-".
      std::string id = entry.lexically_relative(folder).string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seen_ids.insert(id).second) continue;
      std::string name = shown_name(entry);
      if (!name.empty()) apps.push_back({std::move(name), entry});
    }
  }
  return apps;
}

std::expected<void, std::string> launch_desktop_app(const fs::path& entry) {
  std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  if (!info) return std::unexpected("not a usable desktop entry: " + entry.string());
  GError* raw = nullptr;
  if (g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &raw)) return {};
  std::unique_ptr<GError, ErrorFree> error(raw);
  return std::unexpected(error ? std::string(error->message) : "could not start " + entry.string());
}

}  // namespace platform
