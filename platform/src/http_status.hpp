// The class of a status code, as the texts of Status errors name it.
#pragma once

#include <string_view>

namespace zelvo_platform::http {

// "HTTP status informational" (1xx), "HTTP status redirection" (3xx),
// "HTTP status client error" (4xx), "HTTP status server error" (5xx),
// "HTTP status error" for any other code.
std::string_view status_class_text(int status);

}  // namespace zelvo_platform::http
