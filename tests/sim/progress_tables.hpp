// The records the flashing programs print, written out from the plans' own
// figures (which record follows which frame) instead of being computed by the
// programs' functions, so that a wrong figure in a program cannot agree with
// itself. Unit, end-to-end and benchmark runs compare with these.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace velmor::sim {

// Building blocks for lists of records: first to last, and lists one after
// the other.
std::vector<int> range(int first, int last);
std::vector<int> concat(std::initializer_list<std::vector<int>> parts);

// velmor_update_main: after WRITE frame j (0 to 223), 55 + 42 j / 223 rounded
// down, so 55 for frames 0 to 5 and 97 for frame 223 alone.
std::vector<int> mainWriteRecords();
// Its writer: 11, 12, for each of the four sectors nine records while it
// erases and one once it did (13 to 52), 53, 54, 55, the write records, 98, 99.
std::vector<int> mainWriterRecords();
// A whole run, on every road: 1 to 10, the writer's, 100.
std::vector<int> mainRecords();
// Its writer's records among the frames it sends, in the one order they
// happen in: a record as its line ("#P53*"), a frame as its kind
// ("WRITE_START"). 11 and 12 come before INFO; each sector's nine records
// after its ERASE is sent, and the tenth once it was answered; 53 right after
// WRITE_START is sent, before its reply; each write record after its WRITE was
// answered; 98 right after WRITE_END is sent, before its reply.
std::vector<std::string> mainWriterJournal();

// velmor_update_contents: after ERASE of block b (0 to 511), 4 for blocks 0 to
// 127, 5 to 255, 6 to 383, 7 to 510 and 8 for block 511.
std::vector<int> contentsEraseRecords();
// After WRITE frame j (0 to 16,383): 9 for frames 0 to 184, then each value
// from 10 to 97 for 184 frames in a row, 185 for 21, 34, 47, 59, 72 and 85
// (so 10 starts at frame 185 and 97 at frame 16,199), and 98 for frame 16,383
// alone.
std::vector<int> contentsWriteRecords();
// Its writer: the erase records, the write records, 99.
std::vector<int> contentsWriterRecords();
// A whole run: 1, 2, 3, the writer's, 100.
std::vector<int> contentsRecords();

}  // namespace velmor::sim
