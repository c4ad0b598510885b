// What every fuzz target shares: the entry point libFuzzer (or the corpus
// replay program) calls, and a check that stops at the first broken
// property with a message saying which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// The entry point every target defines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zelvo_fuzz {

[[noreturn]] inline void property_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF), written here independently of the product's own check.
inline bool well_formed_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, value = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, value = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, value = b0 & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (b & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// True when the brackets, braces and parentheses of record text outside its
// string literals ("..." with backslash escapes) pair up, and every string
// literal is closed.
inline bool balanced_outside_strings(std::string_view text) {
    std::string_view open = "([{";
    std::string_view close = ")]}";
    std::string stack;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (open.find(c) != std::string_view::npos) {
            stack.push_back(c);
        } else if (auto k = close.find(c); k != std::string_view::npos) {
            if (stack.empty() || stack.back() != open[k])
                return false;
            stack.pop_back();
        }
    }
    return !in_string && stack.empty();
}

}  // namespace zelvo_fuzz

// Stops the run when `condition` does not hold.
#define FUZZ_CHECK(condition)                                              \
    do {                                                                   \
        if (!(condition))                                                  \
            ::zelvo_fuzz::property_broken(#condition, __FILE__, __LINE__); \
    } while (0)
