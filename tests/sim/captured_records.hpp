// Standard output as the tests see it: every record with the virtual moment it
// was written and its place in the bench's one count.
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
    std::uint64_t order;  // see Stamp
    std::string text;  // the whole record, line feed included
    bool writtenUnbuffered;
};

class CapturedRecords final : public RecordOutput {
public:
    explicit CapturedRecords(VirtualEventLoop& loop) : loop_(loop) {}

    void makeUnbuffered() override { unbuffered_ = true; }
    void write(std::string_view record) override {
        const Stamp stamp = loop_.stamp();
        records_.push_back(CapturedRecord{stamp.at, stamp.order, std::string(record), unbuffered_});
    }

    bool unbuffered() const { return unbuffered_; }
    const std::vector<CapturedRecord>& records() const { return records_; }
    // The records' texts without their line feeds, e.g. "#P3*".
    std::vector<std::string> lines() const;
    // The percentages of the progress records alone, in order.
    std::vector<int> progress() const;
    std::string joined() const;

private:
    VirtualEventLoop& loop_;
    bool unbuffered_ = false;
    std::vector<CapturedRecord> records_;
};

}  // namespace velmor::sim
