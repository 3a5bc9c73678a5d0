#pragma once
// How much of the user's Codex plan is used, asked of the Codex command-line tool itself: its app
// server ("codex app-server") gets three JSON-RPC lines on standard input and answers the
// rate-limits request on standard output. Every reading starts a fresh process and ends its whole
// process group again, answered or not; nothing is cached.
#include <filesystem>
#include <optional>
#include <vector>

#include "app/foundation/json.h"

// The three lines sent to the tool, in one write (155 bytes).
inline constexpr std::string_view kCodexRequest =
    "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"nubix\",\"version\":\"1\"}}}\n"
    "{\"method\":\"initialized\"}\n"
    "{\"id\":2,\"method\":\"account/rateLimits/read\"}\n";

// Where the Codex tool may be, in the order tried: "codex" on PATH, then the usual per-user install
// folders of npm (~/.npm-global/bin), Volta (~/.volta/bin), pnpm (<local data>/pnpm), bun
// (~/.bun/bin) and ~/.local/bin. Only the candidates whose base folder is an absolute path.
std::vector<std::filesystem::path> codex_candidates();

// {"rateLimits": …, "rateLimitResetCredits": …} (each the tool's value unchanged, or null), or
// nullopt: while `paused`, while another reading runs, without a tool, when it cannot start, does not
// answer the request with an object result within 15 s, or says too much (a line over 256 KiB,
// 2 MiB in all). Blocks for up to about 15 s: run it on the blocking-task pool.
std::optional<Json> read_codex_plan_usage(bool paused);

// The page command's reply: the reading, or null for every failure (an exception included).
Json codex_plan_usage(bool paused);
