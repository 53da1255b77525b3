#include "tests/sim/temp_dir.hpp"

namespace velmor::sim {

Bytes patternedImage(std::size_t size, std::uint32_t seed) {
    Bytes image(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (Byte& byte : image) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<Byte>(state >> 24);
    }
    return image;
}

}  // namespace velmor::sim
