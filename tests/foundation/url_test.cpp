// The URL parser against the browser rules it follows: every row of the table is also read by
// Node's URL (the WHATWG parser), and the two readings must agree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/foundation/json.h"
#include "app/foundation/url.h"
#include "tests/support/program.h"

namespace fs = std::filesystem;

namespace {

// Node's reading of each text: null when it throws, else the parts ParsedUrl keeps.
Json node_readings(const std::vector<std::string>& texts) {
  char dir_template[] = "/tmp/nubix-url-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return nullptr;
  const fs::path input = fs::path(dir) / "input.json";
  const fs::path script = fs::path(dir) / "read.js";
  std::ofstream(input) << Json(texts).dump();
  std::ofstream(script) << R"(
const texts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const defaults = { 'http:': 80, 'https:': 443, 'ws:': 80, 'wss:': 443, 'ftp:': 21 };
console.log(JSON.stringify(texts.map((t) => {
  try {
    const u = new URL(t);
    return { scheme: u.protocol.slice(0, -1), host: u.hostname,
             port: u.port ? Number(u.port) : (defaults[u.protocol] ?? null), path: u.pathname,
             user: u.username, password: u.password, query: u.search.slice(1) };
  } catch { return null; }
})));
)";
  const std::string out = test::capture("node " + script.string() + " " + input.string());
  fs::remove_all(dir);
  return Json::parse(out, nullptr, false);
}

TEST(ParseUrl, AgreesWithTheBrowserRules) {
  if (test::capture("command -v node").empty()) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> texts = {
      "http://127.0.0.1:3000",
      "http://127.0.0.1:3000/",
      "HTTP://LocalHost:3000/gw/",
      "http://127.0.0.1:80/x",
      "https://gw.example.com:443/a/b",
      "https://gw.example.com:8443",
      "http://[::1]:3000/devices",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://user:pa%20ss@127.0.0.1:3000/",
      "http://user@127.0.0.1/",
      "https://:secret@gw.example.com/",
      "http://127.0.0.1:3000/gw/../devices",
      "http://127.0.0.1:3000/gw/%2e%2E/devices",
      "http://127.0.0.1:3000/a/./b/.%2E/c",
      "http://127.0.0.1:3000/a/b/..",
      "http://127.0.0.1:3000/a?x=1&y=%20#frag",
      "http://127.0.0.1:3000/chat/1@g.us/messages",
      "ftp://127.0.0.1/",
      "http://127.0.0.1:70000/",
      "not a url",
      "",
  };
  const Json node = node_readings(texts);
  ASSERT_TRUE(node.is_array()) << node;
  ASSERT_EQ(node.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto ours = parse_url(texts[i]);
    const Json& theirs = node[i];
    ASSERT_EQ(ours.has_value(), !theirs.is_null()) << texts[i];
    if (!ours) continue;
    EXPECT_EQ(Json(ours->scheme), theirs["scheme"]) << texts[i];
    EXPECT_EQ(Json(ours->host.value_or("")), theirs["host"]) << texts[i];
    EXPECT_EQ(ours->port ? Json(*ours->port) : Json(nullptr), theirs["port"]) << texts[i];
    EXPECT_EQ(Json(ours->path), theirs["path"]) << texts[i];
    EXPECT_EQ(Json(ours->user.value_or("")), theirs["user"]) << texts[i];
    EXPECT_EQ(Json(ours->password.value_or("")), theirs["password"]) << texts[i];
    EXPECT_EQ(Json(ours->query.value_or("")), theirs["query"]) << texts[i];
  }
}

}  // namespace
