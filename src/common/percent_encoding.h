// Percent-encoding of URL paths, query keys and values and form bodies: the one encoder
// the HTTP client and the metrics writer share.
// Pure function, thread-safe; throws only std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace rookwatchd {

// Letters, digits, "-", ".", "_", "~" and the bytes in `keep` stay; a blank becomes "+"
// when `space_as_plus` (form encoding); every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus);

}  // namespace rookwatchd
