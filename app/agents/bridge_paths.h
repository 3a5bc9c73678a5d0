#pragma once
// Where the bridge and the Node.js that runs it are found, as the hook installers need it to build
// the bridge's waiter command. Read-only lookups; any thread.
#include <filesystem>
#include <optional>
#include <string>

struct Settings;

// The folder of the running executable joined with `relative`, when that file exists.
std::optional<std::filesystem::path> resource_path(const std::string& relative);
// local_data_dir()/bin/node.
std::filesystem::path installed_node_exe();
// The trimmed ponteDir setting when not empty; else the folder of the shipped "ponte/ponte.js";
// else nothing.
std::optional<std::filesystem::path> bridge_folder(const Settings& settings);
// The trimmed nodePath setting when not empty; else, when a shipped "node/node" exists, the
// installed copy if it is a file, otherwise the shipped one; else "node" on PATH; else nothing.
std::optional<std::filesystem::path> node_exe_path(const Settings& settings);
