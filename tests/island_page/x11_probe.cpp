#include "tests/island_page/x11_probe.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace island_probe {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

namespace {
std::optional<long> field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return std::nullopt;
  return std::stol(m[1]);
}
}  // namespace

std::string geometry(const std::string& window_id) {
  const std::string info = capture("xwininfo -id " + window_id + " 2>/dev/null");
  auto x = field(info, "Absolute upper-left X"), y = field(info, "Absolute upper-left Y");
  auto w = field(info, "Width"), h = field(info, "Height");
  if (!x || !y || !w || !h) return "";
  return std::to_string(*w) + "x" + std::to_string(*h) + "+" + std::to_string(*x) + "+" + std::to_string(*y);
}

std::optional<std::string> find_island() {
  std::istringstream ids(capture("xdotool search --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    const std::string g = geometry(id);
    if (g.starts_with("720x520+") || g.starts_with("240x6+")) return id;
  }
  return std::nullopt;
}

std::string window_under_pointer() {
  // The server's own answer, which honours input shapes: a click-through window is not "under".
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "";
  ::Window root = DefaultRootWindow(display), root_return = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  const bool same_screen = XQueryPointer(display, root, &root_return, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(display);
  return same_screen ? std::to_string(child) : "";
}

void move_pointer(int x, int y) { capture("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)); }

void click() { capture("xdotool click 1"); }

std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;  // comm is cut to 15
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // fields 3..13
  unsigned long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

}  // namespace island_probe
