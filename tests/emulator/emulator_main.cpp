// velmor_device_emulator: the emulated Velmor device as a program, for scripts
// and end-to-end runs of the service tools. See emulatorUsage() for options.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

#include "tests/emulator/emulated_device.hpp"
#include "tests/emulator/emulator_options.hpp"

namespace {

using namespace velmor::emulator;

constexpr int USAGE_ERROR = 2;

// Blocks the stop signals in every thread, so that the main thread alone takes
// them, synchronously, with sigtimedwait.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void waitForStop(const sigset_t& signals, std::optional<Micros> exitAfter) {
    if (!exitAfter) {
        int signal = 0;
        sigwait(&signals, &signal);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + *exitAfter;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        if (sigtimedwait(&signals, nullptr, &timeout) >= 0) return;
        if (errno != EINTR) return;  // EAGAIN: the time is up
    }
}

// Written once the link exists; replaced in one step so a script polling for
// it never reads half of it.
void writeReadyFile(const std::filesystem::path& file, const std::filesystem::path& link) {
    const std::filesystem::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary);
        out << link.string() << '\n' << ::getpid() << '\n';
        if (!out) throw std::runtime_error("cannot write the ready file " + file.string());
    }
    std::filesystem::rename(temporary, file);
}

void writeDump(const std::filesystem::path& file, velmor::ByteView bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write the dump " + file.string());
}

// One line per entry: seconds since the start, then the entry, which never
// holds WRITE data or an entry text.
EmulatedDevice::LogSink logWriter(std::ofstream& out) {
    return [&out](const EmulatedDevice::StampedEntry& stamped) {
        const double seconds = std::chrono::duration<double>(stamped.entry.at).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.3f ", seconds);
        out << time << describe(stamped.entry) << '\n' << std::flush;
    };
}

int run(const EmulatorOptions& options) {
    DeviceConfig config = options.config;
    config.entryTexts = readEntryTexts(options.setting);
    const sigset_t stopSignals = blockStopSignals();

    std::ofstream log;
    if (!options.logFile.empty()) {
        log.open(options.logFile, std::ios::trunc);
        if (!log) throw std::runtime_error("cannot write the log " + options.logFile.string());
    }
    EmulatedDevice device(options.link, std::move(config));
    if (log.is_open()) device.setLogSink(logWriter(log));
    device.start();
    if (!options.readyFile.empty()) writeReadyFile(options.readyFile, device.path());
    std::cout << "velmor_device_emulator: device at " << device.path().string() << std::endl;

    waitForStop(stopSignals, options.exitAfter);
    device.stop();
    device.inspect([&](const DeviceModel& model) {
        if (!options.dumpInternal.empty()) writeDump(options.dumpInternal, model.internalFlash().readAll());
        if (!options.dumpExternal.empty()) writeDump(options.dumpExternal, model.externalFlash().readAll());
        return 0;
    });
    if (!options.readyFile.empty()) std::filesystem::remove(options.readyFile);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    EmulatorOptions options;
    try {
        options = parseEmulatorOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "velmor_device_emulator: " << error.what() << '\n';
        return USAGE_ERROR;
    }
    if (options.help) {
        std::cout << emulatorUsage();
        return 0;
    }
    try {
        return run(options);
    } catch (const std::invalid_argument& error) {
        std::cerr << "velmor_device_emulator: " << error.what() << '\n';
        return USAGE_ERROR;
    } catch (const std::exception& error) {
        std::cerr << "velmor_device_emulator: " << error.what() << '\n';
        return 1;
    }
}
