/*
 * Builds the expected progress-record lists from fixed figures. It expands run lengths, writes out
 * inclusive ranges and joins lists in order, and each whole-run list wraps its writer's list in
 * its own leading and trailing records.
 */
#include "tests/sim/progress_tables.hpp"

#include <algorithm>
#include <cstddef>

namespace velmor::sim {
namespace {

// `count` records of `value` in a row.
struct Run {
    int value;
    std::size_t count;
};

// Run-length expansion in order: {{4, 2}, {5, 1}} gives 4, 4, 5, and a run whose count is 0 adds
// nothing.
std::vector<int> expand(std::initializer_list<Run> runs) {
    std::vector<int> records;
    for (const Run& run : runs) records.insert(records.end(), run.count, run.value);
    return records;
}

}  // namespace

// Inclusive at both ends; a first greater than last gives an empty list.
std::vector<int> range(int first, int last) {
    std::vector<int> values;
    for (int value = first; value <= last; ++value) values.push_back(value);
    return values;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const std::vector<int>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<int> mainWriteRecords() {
    std::vector<int> records;
    // The division rounds down: j = 5 gives 210 / 223 = 0, so 55; j = 6 gives 252 / 223 = 1, so
    // 56; j = 223 gives 42, so 97.
    for (int j = 0; j < 224; ++j) records.push_back(55 + 42 * j / 223);
    return records;
}

std::vector<int> mainWriterRecords() {
    return concat({{11, 12}, range(13, 52), {53, 54, 55}, mainWriteRecords(), {98, 99}});
}

std::vector<int> mainRecords() {
    return concat({range(1, 10), mainWriterRecords(), {100}});
}

std::vector<std::string> mainWriterJournal() {
    const auto record = [](int value) { return "#P" + std::to_string(value) + "*"; };
    std::vector<std::string> journal{record(11), record(12), "INFO"};
    for (int sector = 0; sector < 4; ++sector) {
        journal.push_back("ERASE");
        // Sector 0 gives 13 to 22 and sector 3 gives 43 to 52, each group right after that
        // sector's ERASE.
        for (int value = 13 + 10 * sector; value <= 22 + 10 * sector; ++value) journal.push_back(record(value));
    }
    journal.insert(journal.end(), {"WRITE_START", record(53), record(54), record(55)});
    for (const int value : mainWriteRecords()) journal.insert(journal.end(), {"WRITE", record(value)});
    journal.insert(journal.end(), {"WRITE_END", record(98), record(99)});
    return journal;
}

std::vector<int> contentsEraseRecords() {
    // 128 + 128 + 128 + 127 + 1 = 512 records, one per erased block.
    return expand({{4, 128}, {5, 128}, {6, 128}, {7, 127}, {8, 1}});
}

std::vector<int> contentsWriteRecords() {
    constexpr int LONGER[] = {21, 34, 47, 59, 72, 85};
    std::vector<int> records = expand({{9, 185}});
    // 185 nines, plus 88 values of 184 frames each, plus 6 extra frames, plus the final 98, make
    // 16,384 records, one per WRITE frame.
    for (int value = 10; value <= 97; ++value) {
        const bool longer = std::find(std::begin(LONGER), std::end(LONGER), value) != std::end(LONGER);
        records.insert(records.end(), longer ? 185 : 184, value);
    }
    records.push_back(98);
    return records;
}

std::vector<int> contentsWriterRecords() {
    return concat({contentsEraseRecords(), contentsWriteRecords(), {99}});
}

std::vector<int> contentsRecords() {
    return concat({{1, 2, 3}, contentsWriterRecords(), {100}});
}

}  // namespace velmor::sim
