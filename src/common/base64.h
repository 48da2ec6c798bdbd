// Base64 (RFC 4648, the standard alphabet, padded with '='): HTTP Basic credentials and
// the status page's script digest. Pure function, any thread, throws only bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace rookwatchd {

std::string base64(std::string_view bytes);

}  // namespace rookwatchd
