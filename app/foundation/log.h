#pragma once
// The one application log: nubix.log in the local product folder.
// Each call appends "YYYY-MM-DD HH:MM:SS <message>\n" (local time). The file is deleted and started
// over once it has grown beyond 1,000,000 bytes. Control characters in the message (newline,
// carriage return, tab, NUL, the rest of C0 and DEL) are written as \n, \r, \t and \xHH, so one
// call is always exactly one line. Never fails, never throws; callers add their own area prefix
// ("hooks: ", "flow: "...).
#include <string>
#include <string_view>

void app_log(std::string message);
void app_log_text(std::string_view message);
