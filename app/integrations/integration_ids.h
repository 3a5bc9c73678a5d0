#pragma once
// The ids under which the island shows the cards of the service integrations. Other features
// (the phone link's service cards) recognise those cards by these fixed texts.
#include <string_view>

inline constexpr std::string_view integration_stripe = "integration_stripe";
inline constexpr std::string_view integration_github = "integration_github";
inline constexpr std::string_view integration_vercel = "integration_vercel";
inline constexpr std::string_view integration_n8n = "integration_n8n";
inline constexpr std::string_view integration_resend = "integration_resend";
inline constexpr std::string_view integration_notion = "integration_notion";
inline constexpr std::string_view integration_calcom = "integration_calcom";
