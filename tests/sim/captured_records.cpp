/*
 * Derives the tests' views of captured standard output: lines strips one trailing line feed per
 * record, progress reads percentages from those lines, and joined concatenates the raw texts
 * unchanged.
 */
#include "tests/sim/captured_records.hpp"

namespace velmor::sim {

std::vector<std::string> CapturedRecords::lines() const {
    std::vector<std::string> lines;
    for (const CapturedRecord& record : records_) {
        std::string line = record.text;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<int> CapturedRecords::progress() const {
    std::vector<int> values;
    for (const std::string& line : lines()) {
        // Only lines shaped "#P" digits "*" count, so "#P53*" gives 53; the size check keeps the
        // middle non-empty, and a non-numeric middle makes std::stoi throw.
        if (line.size() >= 4 && line.rfind("#P", 0) == 0 && line.back() == '*') {
            values.push_back(std::stoi(line.substr(2, line.size() - 3)));
        }
    }
    return values;
}

std::string CapturedRecords::joined() const {
    std::string all;
    for (const CapturedRecord& record : records_) all += record.text;
    return all;
}

}  // namespace velmor::sim
