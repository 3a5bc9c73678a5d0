#pragma once
// The program's JSON type keeps key order (files of other programs and our own are written back
// in the order they were read).
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
