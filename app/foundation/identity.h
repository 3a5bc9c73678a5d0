#pragma once
// The application identifier: a reverse-domain name of the maker's domain and the product. It must
// never change from one version to the next: the secret store files every entry under it, and the
// start-at-login entry and the identifier folder carry it as their names.
#include <string_view>

inline constexpr std::string_view kAppIdentifier = "app.nubix.desktop";

// The identifier the product used under its former name, Bravik: the service of the credential
// entries and the name of the folder that the migration brings over.
inline constexpr std::string_view kFormerAppIdentifier = "app.bravik.desktop";
