// The link class of velmor_update_main, velmor_update_contents and
// velmor_update_wifi_2: the shared serial link plus the device's flash layout
// and the INFO, UPDATE and RESET exchanges in their common form.
#pragma once

#include <cstdint>

#include "link/serial_link.hpp"
#include "link/tables.hpp"

namespace velmor {

class SerialCommunication : public SerialLink {
public:
    using SerialLink::SerialLink;

    static constexpr std::uint32_t INTERNAL_FLASH_BASE_ADDRESS = flash::INTERNAL_FLASH_BASE_ADDRESS;
    static constexpr std::uint32_t INTERNAL_FLASH_SIZE = flash::INTERNAL_FLASH_SIZE;
    static constexpr std::uint32_t INTERNAL_FLASH_BOOT_BASE_ADDRESS = flash::INTERNAL_FLASH_BOOT_BASE_ADDRESS;
    static constexpr std::uint32_t INTERNAL_FLASH_BOOT_SIZE = flash::INTERNAL_FLASH_BOOT_SIZE;
    static constexpr std::uint32_t INTERNAL_FLASH_IFIM_BASE_ADDRESS = flash::INTERNAL_FLASH_IFIM_BASE_ADDRESS;
    static constexpr std::uint32_t INTERNAL_FLASH_IFIM_SIZE = flash::INTERNAL_FLASH_IFIM_SIZE;
    static constexpr std::uint32_t INTERNAL_FLASH_APPL_BASE_ADDRESS = flash::INTERNAL_FLASH_APPL_BASE_ADDRESS;
    static constexpr std::uint32_t INTERNAL_FLASH_APPL_SIZE = flash::INTERNAL_FLASH_APPL_SIZE;
    static constexpr std::uint32_t EXTERNAL_FLASH_BASE_ADDRESS = flash::EXTERNAL_FLASH_BASE_ADDRESS;
    static constexpr std::uint32_t EXTERNAL_FLASH_SIZE = flash::EXTERNAL_FLASH_SIZE;

    // INFO: true when the device answered and reported its recovery loader or
    // its diagnostic mode, which then stands in protocol_mode. Prints the
    // version notice once when the reply carries either version text.
    bool getInfo();
    // UPDATE: true when the device acknowledged it.
    bool update();
    // RESET: sent without emptying receiveBuffer; no reply is read; always true.
    bool reset();

protected:
    void noticeVersionTexts(ByteView reply) override;
};

}  // namespace velmor
