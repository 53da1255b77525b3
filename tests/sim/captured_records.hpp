// Standard output as the tests see it: every record with the virtual moment it
// was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/records.hpp"
#include "tests/sim/virtual_event_loop.hpp"

namespace velmor::sim {

struct CapturedRecord {
    Micros at;
    std::string text;  // the whole record, line feed included
    bool writtenUnbuffered;
};

class CapturedRecords final : public RecordOutput {
public:
    explicit CapturedRecords(const VirtualEventLoop& loop) : loop_(loop) {}

    void makeUnbuffered() override { unbuffered_ = true; }
    void write(std::string_view record) override {
        records_.push_back(CapturedRecord{loop_.now(), std::string(record), unbuffered_});
    }

    bool unbuffered() const { return unbuffered_; }
    const std::vector<CapturedRecord>& records() const { return records_; }
    // The records' texts without their line feeds, e.g. "#P3*".
    std::vector<std::string> lines() const;
    // The percentages of the progress records alone, in order.
    std::vector<int> progress() const;
    std::string joined() const;

private:
    const VirtualEventLoop& loop_;
    bool unbuffered_ = false;
    std::vector<CapturedRecord> records_;
};

}  // namespace velmor::sim
