// Request-target paths: one percent-decoding pass, UTF-8, and the refusal of whatever could climb
// out of a site root, name a hidden or PHP configuration file, or mean something special to
// Windows file naming. Protocol-neutral: every protocol's requests, the admission gate's routes
// and rewritten paths go through the same check.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestro {

// Pure text checks; nothing here looks at the file system, and nothing is repaired: a path that
// would need cleaning is refused. Refusals carry the kind permission-denied.

// Percent-decodes a raw request path (no query) in one pass: '%' and two hex digits become that
// byte, any other '%' stays, '+' stays. The result must be UTF-8 (else an invalid-data error
// naming the bad sequence and where it starts) and pass check_request_path.
Result<std::string> decode_and_check_path(std::string_view raw);

// Refuses, with "unsafe path", a path that is empty or not rooted, holds a backslash or a control
// character (C0, DEL, C1), names a PHP configuration file, or has a segment beginning with '.';
// then, with "unsafe Windows path", a segment holding ':' or '~', ending in a space or '.', or
// whose stem is a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9,
// COM/LPT with a superscript 1-3). Sets no limit on length or depth.
Status check_request_path(std::string_view path);

// True when a name component of `path` (split at '/' and '\', a drive, UNC or device prefix
// left out) is php.ini, .user.ini, *.ini, *.ini~ or contains ".ini.", ignoring ASCII case.
bool names_php_config_file(std::string_view path);

}  // namespace kestro
