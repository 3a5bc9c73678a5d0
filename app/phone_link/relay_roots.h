#pragma once
// The relay client's trust anchors, compiled into the program (tools/relay-roots): the public
// web-PKI roots of Mozilla's list, each as DER. The system's certificate store is never consulted.
#include <span>
#include <string_view>

std::span<const std::string_view> builtin_relay_roots();
