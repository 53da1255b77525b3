#include "platform/program_entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "link/entry_sequence.hpp"
#include "link/records.hpp"
#include "platform/asio_event_loop.hpp"
#include "platform/posix_port_library.hpp"
#include "platform/process.hpp"

namespace velmor::platform {
namespace {

std::string programName(int argc, char** argv) {
    return argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "velmor";
}

// A procedure that throws (no memory left, a failure deep in a library) ends
// like any failed run: one line on standard error, and the caller reads how
// far it got from the records.
void runProcedure(SerialLink& link, const std::string& program) {
    try {
        (void)link.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: stopped: %s\n", program.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: stopped by an unknown error\n", program.c_str());
    }
}

}  // namespace

int runProgram(int argc, char** argv, SettingUse setting, const LinkFactory& makeLink) {
    prepareProcess();

    std::vector<std::string> arguments(argv, argv + argc);
    // Without the program's own folder, nothing shipped with it can be found;
    // an empty folder makes every lookup fail rather than search elsewhere.
    const std::filesystem::path directory = executableDirectory().value_or(std::filesystem::path{});

    std::optional<EntrySequence> entrySequence;
    if (setting == SettingUse::Required) {
        const std::filesystem::path file = directory / ENTRY_SEQUENCE_FILE;
        EntrySequenceLoad load = directory.empty()
                                     ? EntrySequenceLoad{std::nullopt, "cannot be found: the program's folder is unknown"}
                                     : loadEntrySequence(file);
        if (!load.sequence) {
            std::fprintf(stderr, "%s: %s %s\n", programName(argc, argv).c_str(), file.c_str(), load.problem.c_str());
            return SETTING_PROBLEM_EXIT_STATUS;
        }
        entrySequence = std::move(load.sequence);
    }

    AsioEventLoop loop;
    PosixPortLibrary ports(loop);
    StandardOutput output;
    // The one link object of the process.
    const std::unique_ptr<SerialLink> SC =
        makeLink(LinkEnvironment{ports, loop, output, std::move(arguments), std::move(entrySequence), directory});
    runProcedure(*SC, programName(argc, argv));
    // The port library ends right after the link object, on every road, and
    // closes a port that is still open, giving the device its settings back.
    return 0;
}

}  // namespace velmor::platform
