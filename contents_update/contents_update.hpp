// velmor_update_contents: restart the device, reopen its port in the diagnostic
// mode, then write the contents image into its external flash.
#pragma once

#include "flash/flash_writer.hpp"

namespace velmor {

class ContentsUpdate final : public FlashWriter {
public:
    using FlashWriter::FlashWriter;
    bool run() override;
};

}  // namespace velmor
