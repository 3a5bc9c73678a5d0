#pragma once
// Runs one external command-line tool to completion (the VS Code command line for the editor
// connector, the tools of the "effortless" plugin patch) and returns what it printed.
//
// The tool gets no standard input; its standard output and error go to the files "stdout" and
// "stderr" of a fresh capture folder "bravik-connector-<pid>-<ns>-<counter>" in the temporary
// folder, removed again before the call returns. It runs as the leader of its own process group:
// when it ends, or at the time limit, the whole group is killed, so nothing it started outlives the
// call. Blocks the calling thread; call it from a worker. Any number of calls may run at once.
//
// Error texts are returned untranslated; callers show them as they are.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/process.h"

// The tool's standard output (exactly as captured, invalid UTF-8 replaced by U+FFFD) when it exits
// with code 0; otherwise the reason, e.g. "{program} exited with exit code: 3; stderr: x; stdout: y"
// or "{program} timed out after 120 s; stderr: ...". Standard error of a successful run is only
// logged ("cli: {program} stderr: ...").
std::expected<std::string, std::string> run_cli(const platform::Command& command, unsigned limit_secs);

// Removes a file; a missing file is fine; any other failure is logged
// "connector: could not remove {path}: {error}".
void remove_file_logged(const std::filesystem::path& path);
