#include "flash/contents_plan.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include "flash/flash_writer.hpp"
#include "link/resources.hpp"

namespace velmor {

std::uint8_t contents_plan::eraseProgress(std::uint16_t block) {
    return scaledProgress(static_cast<float>(block), static_cast<float>(BLOCK_COUNT - 1), 4.0f, 4.0f);
}

std::uint8_t contents_plan::writeProgress(std::size_t frame) {
    return scaledProgress(static_cast<float>(frame), static_cast<float>(FRAME_COUNT - 1), 89.0f, 9.0f);
}

bool FlashWriter::writeContents() {
    using namespace contents_plan;
    const auto file = findResource(environment().resourceDirectory, IMAGE_NAME, IMAGE_TYPE);
    if (!file) return false;
    // The whole external flash: what the file does not cover stays erased (0xFF)
    // and is written as such. The file is read straight into it.
    const std::size_t flashSize = EXTERNAL_FLASH_SIZE;
    const std::unique_ptr<Byte[]> image(new Byte[flashSize]);
    const std::span<Byte> buffer(image.get(), flashSize);
    std::fill(buffer.begin(), buffer.end(), Byte{0xFF});
    // A file longer than the flash is refused rather than cut.
    const std::optional<std::size_t> got = readFileInto(*file, buffer);
    if (!got) return false;
    // An empty file is a download that failed, not an image: writing it would
    // erase the whole flash and fill it with 0xFF.
    if (*got == 0) return false;

    if (!getInfo()) return false;

    for (std::uint16_t block = 0; block < BLOCK_COUNT; ++block) {
        if (!frameExchange(eraseBlockFrame(block), RECEIVE_COUNT_MAX_LONG, "ERASE")) return false;
        reportProgress(eraseProgress(block));
    }

    if (!frameExchange(writeStartFrame(), RECEIVE_COUNT_MAX_SHORT, "WRITE_START")) return false;

    std::uint32_t address = 0;
    std::size_t offset = 0;
    for (std::size_t j = 0; j < FRAME_COUNT; ++j) {
        const Bytes frame = writeFrame(address, buffer.subspan(offset, WRITE_DATA_LENGTH));
        address += static_cast<std::uint32_t>(WRITE_DATA_LENGTH);
        offset += WRITE_DATA_LENGTH;
        if (!frameExchange(frame, RECEIVE_COUNT_MAX_LONG, "WRITE")) return false;
        reportProgress(writeProgress(j));
    }

    if (!frameExchange(writeEndFrame(), RECEIVE_COUNT_MAX_SHORT, "WRITE_END")) return false;
    reportProgress(99);
    timedWait(PAUSE_AFTER_WRITE_END);
    return true;
}

}  // namespace velmor
