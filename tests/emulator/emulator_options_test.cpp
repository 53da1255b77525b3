/*
 * Unit tests for parseEmulatorOptions, run on argument lists alone with no process or terminal.
 * withRequired puts the two mandatory options in front of each case, so a case only names the
 * options it tests. One test checks the defaults, a table-driven test checks that each option
 * lands in its field, and a third lists inputs that must throw std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/emulator/emulator_options.hpp"

namespace velmor::emulator {
namespace {

// The required pair goes first, so a case that repeats one of them would win by the last-wins
// rule.
std::vector<std::string> withRequired(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--link", "/tmp/ttyVELMOR", "--setting", "/tmp/diag-entry.conf"});
    return arguments;
}

// Checks the defaults of DeviceConfig and EmulatorOptions when only the required options are
// given.
TEST(EmulatorOptions, DefaultsAreAHealthyDevice) {
    const EmulatorOptions options = parseEmulatorOptions(withRequired({}));
    EXPECT_EQ(options.link, "/tmp/ttyVELMOR");
    EXPECT_EQ(options.setting, "/tmp/diag-entry.conf");
    EXPECT_FALSE(options.exitAfter);
    EXPECT_EQ(options.config.startMode, Mode::Application);
    EXPECT_TRUE(options.config.answerInfoInApplication);
    EXPECT_TRUE(options.config.answerReset);
    EXPECT_FALSE(options.config.disappearOnReset);
    EXPECT_TRUE(options.config.faults.empty());
    EXPECT_EQ(options.config.replyDelay, Micros{0});
}

// Each case pairs an argument list with a predicate over the parsed result; on failure the first
// argument is printed to name the case.
TEST(EmulatorOptions, EachKnobReachesTheConfiguration) {
    const struct {
        std::vector<std::string> arguments;
        std::function<bool(const EmulatorOptions&)> holds;
    } cases[] = {
        {{"--mode", "recovery"}, [](const auto& o) { return o.config.startMode == Mode::RecoveryLoader; }},
        {{"--mode=DIAG"}, [](const auto& o) { return o.config.startMode == Mode::Diag; }},
        {{"--reset-mode", "diag"}, [](const auto& o) { return o.config.modeAfterReset == Mode::Diag; }},
        {{"--info-silent"}, [](const auto& o) { return !o.config.answerInfoInApplication; }},
        {{"--info-length", "45"}, [](const auto& o) { return o.config.info.length == 45; }},
        {{"--info-mode-byte", "0x03"}, [](const auto& o) { return o.config.info.modeByte == Byte{3}; }},
        {{"--first-version", "0.85", "--second-version", "0.99"},
         [](const auto& o) { return o.config.info.firstVersion == "0.85" && o.config.info.secondVersion == "0.99"; }},
        {{"--refuse-out-of-mode"}, [](const auto& o) { return o.config.refuseOutOfModeRequests; }},
        {{"--silent-reset"}, [](const auto& o) { return !o.config.answerReset; }},
        {{"--disappear-on-reset", "2500"},
         [](const auto& o) {
             // 2500 ms becomes 2,500,000 µs. The delay, not given here, keeps the 20 ms default
             // (20,000 µs) that the first --disappear option creates.
             return o.config.disappearOnReset && o.config.disappearOnReset->backAfter == Micros{2'500'000} &&
                    o.config.disappearOnReset->after == Micros{20'000};
         }},
        {{"--disappear-on-reset", "never", "--disappear-delay", "50"},
         [](const auto& o) {
             // never leaves backAfter empty, while the explicit 50 ms delay becomes 50,000 µs.
             return o.config.disappearOnReset && !o.config.disappearOnReset->backAfter &&
                    o.config.disappearOnReset->after == Micros{50'000};
         }},
        {{"--reply-delay-us", "250"}, [](const auto& o) { return o.config.replyDelay == Micros{250}; }},
        {{"--erase-time", "30"}, [](const auto& o) { return o.config.eraseTime == Micros{30'000}; }},
        {{"--inter-byte-timeout", "40"}, [](const auto& o) { return o.config.interByteTimeout == Micros{40'000}; }},
        {{"--old-content", "random", "--old-external", "zeros", "--seed", "7"},
         [](const auto& o) {
             // Order matters: --old-content sets both to random, then --old-external turns only
             // the external one to zeros.
             return o.config.internalContent == OldContent::Random && o.config.externalContent == OldContent::Zeros &&
                    o.config.contentSeed == 7;
         }},
        {{"--fault", "WRITE#5=silent", "--fault=ERASE#0=late:2500"},
         [](const auto& o) {
             // The second rule uses the name=value form with a value holding its own '=', which
             // checks the split at the first one; late:2500 is 2,500,000 µs.
             return o.config.faults.size() == 2 && o.config.faults[0].kind == RequestKind::Write &&
                    o.config.faults[1].delay == Micros{2'500'000};
         }},
        {{"--log", "l", "--dump-internal", "i", "--dump-external", "e", "--ready-file", "r", "--exit-after", "1.5"},
         [](const auto& o) {
             // --exit-after 1.5 seconds becomes 1,500,000 µs.
             return o.logFile == "l" && o.dumpInternal == "i" && o.dumpExternal == "e" && o.readyFile == "r" &&
                    o.exitAfter == Micros{1'500'000};
         }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds(parseEmulatorOptions(withRequired(c.arguments)))) << c.arguments.front();
    }
}

// Covers bad values, a value option with no value, a flag given a value, an unknown option, a zero
// timeout and a fault rule without '='.
TEST(EmulatorOptions, RejectsWhatItCannotUse) {
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "sleepy"},   {"--mode"},           {"--info-length", "0"},    {"--info-length", "x"},
        {"--info-mode-byte", "256"}, {"--first-version", "0.9"}, {"--disappear-on-reset", "soon"},
        {"--exit-after", "0"},  {"--exit-after", "-1"}, {"--old-content", "dusty"}, {"--fault", "WRITE#5"},
        {"--silent-reset=1"},   {"--frobnicate"},     {"--inter-byte-timeout", "0"},
    };
    for (const auto& arguments : cases) {
        EXPECT_THROW(parseEmulatorOptions(withRequired(arguments)), std::invalid_argument) << arguments.front();
    }
    // Each of these two lacks one of the required options.
    EXPECT_THROW(parseEmulatorOptions({"--link", "/tmp/x"}), std::invalid_argument);
    EXPECT_THROW(parseEmulatorOptions({"--setting", "/tmp/x"}), std::invalid_argument);
    // --help alone is accepted without the required options.
    EXPECT_TRUE(parseEmulatorOptions({"--help"}).help);
}

}  // namespace
}  // namespace velmor::emulator
