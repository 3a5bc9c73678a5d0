#include "app/foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/foundation/paths.h"
#include "app/foundation/util.h"

namespace {
constexpr off_t kMaxLogBytes = 1'000'000;

// Control characters would let a text that reaches a message (an event name, a file name, an
// answer) end the line and forge the next one: they are written as visible escapes instead.
void append_escaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
      continue;
    }
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 0x0F];
    }
  }
}

// One thread at a time looks at the size, starts the file afresh, and writes: two threads that both
// saw a full log would otherwise both delete it, the second taking the first one's fresh line, and a
// line written through a handle opened just before another thread's delete would go with the old file.
// The log's state lives as long as the process: a thread still at work when the program ends (a
// model loading, a paste finishing) logs while the statics are destroyed.
std::mutex& rotation_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// The log stays open between lines (a busy hook pipe logs thousands of lines a second); it is
// opened afresh whenever the file at the path is no longer the one open: started over, deleted or
// moved by someone else, or another folder (the tests change it).
struct OpenLog {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

OpenLog& open_log() {
  static auto* log = new OpenLog();
  return *log;
}

void write_all(int fd, std::string_view line) {
  // One write per line keeps lines of different threads whole (O_APPEND).
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void app_log_text(std::string_view message) {
  std::string line = local_time_text("%Y-%m-%d %H:%M:%S");
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  append_escaped(line, message);
  line += '\n';

  const std::filesystem::path dir = local_data_dir();
  const std::string file = (dir / "nubix.log").string();
  std::lock_guard lock(rotation_mutex());
  OpenLog& log = open_log();
  struct stat st{};
  bool present = ::stat(file.c_str(), &st) == 0;
  if (present && st.st_size > kMaxLogBytes) {
    ::unlink(file.c_str());
    present = false;
  }
  if (log.fd >= 0 && (!present || log.path != file || st.st_dev != log.dev || st.st_ino != log.ino)) log.close();
  if (log.fd < 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return;
    }
    log.fd = fd;
    log.path = file;
    log.dev = opened.st_dev;
    log.ino = opened.st_ino;
  }
  write_all(log.fd, line);
}

void app_log(std::string message) { app_log_text(message); }
