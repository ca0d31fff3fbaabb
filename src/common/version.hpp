// The program's version: the one place it is written. The `server` header, the version line and
// the check reports all take it from here.
#pragma once

#include <string_view>

#define KESTRO_VERSION_TEXT "0.4.0"

namespace kestro {

inline constexpr std::string_view kVersion = KESTRO_VERSION_TEXT;
// The `server` header value.
inline constexpr std::string_view kServerHeaderValue = "KestroHTTP/" KESTRO_VERSION_TEXT;
// What --version prints.
inline constexpr std::string_view kVersionLine = "kestrohttp " KESTRO_VERSION_TEXT;

}  // namespace kestro
