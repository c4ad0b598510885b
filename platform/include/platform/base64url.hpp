// Base64 in the URL-safe alphabet of RFC 4648 without padding, as JWS
// segments are written.
#pragma once

#include <string>
#include <string_view>

namespace zelvo_platform {

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace zelvo_platform
