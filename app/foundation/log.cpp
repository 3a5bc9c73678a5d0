#include "app/foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/foundation/paths.h"
#include "app/foundation/util.h"

namespace {
constexpr off_t kMaxLogBytes = 1'000'000;
}  // namespace

void app_log_text(std::string_view message) {
  std::string line = local_time_text("%Y-%m-%d %H:%M:%S");
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';

  std::error_code ec;
  const std::filesystem::path dir = local_data_dir();
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return;

  const std::string file = (dir / "nubix.log").string();
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kMaxLogBytes) ::unlink(file.c_str());

  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line keeps lines of different threads whole (O_APPEND).
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void app_log(std::string message) { app_log_text(message); }
