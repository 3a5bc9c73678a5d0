#pragma once
// The inbox: files dropped on the island are copied here for the chat, and kept seven days.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "app/shell/file_drops.h"
#include "app/foundation/json.h"

std::filesystem::path inbox_dir();

// ingest_file: copies a path dropped on the island in the last two minutes into the inbox;
// {"name","path","size"} or a user error text.
std::expected<Json, std::string> ingest_file(const std::string& path, RecentDrops& drops, SteadyTime now);
std::expected<Json, std::string> ingest_file(const std::string& path);

// Deletes every entry last written more than seven days before `now` (entries in the future stay).
void prune_inbox(const std::filesystem::path& folder, std::filesystem::file_time_type now);
