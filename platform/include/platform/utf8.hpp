// A check for well-formed UTF-8, for text read from files and the
// environment.
#pragma once

#include <string_view>

namespace zelvo_platform {

// True when `bytes` is well-formed UTF-8: no stray continuation bytes,
// overlong forms, surrogates (U+D800..U+DFFF) or code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace zelvo_platform
