#include "platform/base64url.hpp"

#include <algorithm>
#include <cstdint>

namespace zelvo_platform {

namespace {

constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    // Each group of up to three bytes, padded with zero bits to 24, gives one
    // character more than it has bytes.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint8_t byte = k < count ? static_cast<std::uint8_t>(bytes[i + k]) : 0;
            group = (group << 8) | byte;
        }
        for (std::size_t k = 0; k <= count; ++k) {
            out.push_back(url_alphabet[(group >> (18 - 6 * k)) & 0x3F]);
        }
    }
    return out;
}

}  // namespace zelvo_platform
