// The standard reason phrases of HTTP status codes, for sentences that name a
// status the way people know it ("502 Bad Gateway"). Thread-safe: a constant
// table.
#pragma once

#include <string>
#include <string_view>

namespace rb {

// The registered reason phrase of `status`, or an empty text for a code
// without one.
std::string_view HttpReasonPhrase(int status);

// "{status} {reason}", or just the code when it has no reason phrase.
std::string HttpStatusText(int status);

}  // namespace rb
