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

// Builds the one link object on the real serial-port library and event loop
// and runs its procedure once. Whatever throws, in the procedure or while the
// loop is made (no memory, no descriptor left), ends like any failed run: the
// port library, which ends before the message, gives back a line still held;
// one line on standard error; the caller reads how far it got from the
// records.
void runProcedure(const LinkFactory& makeLink, std::vector<std::string> arguments,
                  std::optional<EntrySequence> entrySequence, const std::filesystem::path& directory,
                  const std::string& program) {
    try {
        AsioEventLoop loop;
        PosixPortLibrary ports(loop);
        StandardOutput output;
        // The one link object of the process.
        const std::unique_ptr<SerialLink> SC =
            makeLink(LinkEnvironment{ports, loop, output, std::move(arguments), std::move(entrySequence), directory});
        (void)SC->run();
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

    runProcedure(makeLink, std::move(arguments), std::move(entrySequence), directory, programName(argc, argv));
    return 0;
}

}  // namespace velmor::platform
