#pragma once
// The console program's own process: its standard streams, its working folder, its executable
// and its end. Used by nubix-hook, which must never be killed by a closed pipe and must end at
// once after answering, whatever its worker threads are still blocked in.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Standard input to its end; a read error ends reading and keeps what was read.
std::string read_all_stdin();

// Writes all bytes to standard output / standard error (best effort).
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// The working folder as raw bytes; empty when it cannot be read.
std::string current_folder();

// The path of the running executable; nothing when it cannot be read.
std::optional<std::string> current_exe_path();

// Writing to a closed pipe or socket then fails with an error instead of ending the process.
void ignore_broken_pipe();

// Ends the process with the code at once: no destructors, no joining of threads still blocked.
[[noreturn]] void exit_now(int code);

}  // namespace platform
