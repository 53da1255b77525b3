#include "flash/main_firmware_plan.hpp"

#include <span>

#include "flash/flash_writer.hpp"
#include "link/resources.hpp"

namespace velmor {

std::uint8_t main_plan::writeProgress(std::size_t frame, std::size_t frameCount) {
    return scaledProgress(static_cast<float>(frame), static_cast<float>(frameCount) - 1.0f, 42.0f, 55.0f);
}

namespace {
constexpr Duration PAUSE_BEFORE_ERASE{1000};
constexpr Duration ERASE_RECORD_INTERVAL{200};
}  // namespace

bool FlashWriter::writeMainFirmware() {
    using namespace main_plan;
    const auto file = findResource(environment().resourceDirectory, IMAGE_NAME, IMAGE_TYPE);
    if (!file) return false;
    // Only what is sent is read: bytes beyond the application region are
    // never looked at, however large the file.
    Bytes image(IMAGE_BYTES_SENT);
    const std::optional<std::size_t> got = readFileStart(*file, image);
    if (!got) return false;
    // A truncated image must never be half-flashed: refuse it before anything
    // is erased.
    if (*got < IMAGE_BYTES_SENT) return false;
    reportProgress(11);
    reportProgress(12);

    if (!getInfo()) return false;

    for (const SectorErase& erase : SECTOR_ERASES) {
        timedWait(PAUSE_BEFORE_ERASE);
        frameSend(eraseSectorFrame(erase.sector));
        // The records keep coming while the sector erases, whenever it answers.
        for (int k = 0; k < RECORDS_WHILE_ERASING; ++k) {
            timedWait(ERASE_RECORD_INTERVAL);
            reportProgress(static_cast<std::uint8_t>(erase.firstRecord + k));
        }
        if (!awaitReply(RECEIVE_COUNT_MAX_LONG, "ERASE")) return false;
        reportProgress(erase.finalRecord);
    }

    frameSend(writeStartFrame());
    reportProgress(53);
    if (!awaitReply(RECEIVE_COUNT_MAX_SHORT, "WRITE_START")) return false;
    reportProgress(54);

    std::uint32_t address = INTERNAL_FLASH_APPL_BASE_ADDRESS;
    std::size_t offset = 0;
    reportProgress(55);
    const std::span<const Byte> source(image);
    for (std::size_t j = 0; j < FRAME_COUNT; ++j) {
        const Bytes frame = writeFrame(address, source.subspan(offset, WRITE_DATA_LENGTH));
        address += static_cast<std::uint32_t>(WRITE_DATA_LENGTH);
        offset += WRITE_DATA_LENGTH;
        if (!frameExchange(frame, RECEIVE_COUNT_MAX_LONG, "WRITE")) return false;
        reportProgress(writeProgress(j, FRAME_COUNT));
    }

    frameSend(writeEndFrame());
    reportProgress(98);
    if (!awaitReply(RECEIVE_COUNT_MAX_SHORT, "WRITE_END")) return false;
    reportProgress(99);

    timedWait(PAUSE_AFTER_WRITE_END);
    return true;
}

}  // namespace velmor
