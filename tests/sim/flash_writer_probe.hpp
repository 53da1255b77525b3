// The flash writer with its exchange steps in reach of the tests, on a port
// that is already open.
#pragma once

#include "flash/flash_writer.hpp"
#include "tests/sim/procedure_bench.hpp"

namespace velmor::sim {

class ProbeFlashWriter final : public FlashWriter {
public:
    using FlashWriter::FlashWriter;
    bool run() override { return false; }
    void open() {
        applyDevicePathRule();
        openPort();
    }
    using FlashWriter::awaitReply;
    using FlashWriter::frameExchange;
    using FlashWriter::frameSend;
    using FlashWriter::replyCheck;
    using FlashWriter::replyWait;
    using SerialLink::timedWait;
};

struct WriterBench : ProcedureBench<ProbeFlashWriter> {
    // A writer on an open port, the device answering healthily.
    ProbeFlashWriter& writer() {
        if (!link) {
            rig.device.setResponder(device.responder());
            link = std::make_unique<ProbeFlashWriter>(rig.environment(arguments, folder.path()));
            link->open();
        }
        return *link;
    }
};

}  // namespace velmor::sim
