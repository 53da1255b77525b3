/*
 * Turns the emulator's command-line arguments into an EmulatorOptions, using two static tables
 * that map each option name to a lambda: flagOptions for switches without a value and valueOptions
 * for options that take one. parseEmulatorOptions walks the arguments once and splits a
 * --name=value argument at its first '='. It tries the flag table before the value table and hands
 * each value to its setter together with the option name, so messages can name the option. The
 * small parsers in the anonymous namespace check each value's form and range and throw
 * std::invalid_argument through reject, which ends the whole parse. The required --link and
 * --setting are checked only after every argument has been applied.
 */
#include "tests/emulator/emulator_options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace velmor::emulator {
namespace {

// The value parsers below fail only through here, so each of their failures reaches the caller as
// std::invalid_argument with a message naming the option.
[[noreturn]] void reject(const std::string& why) { throw std::invalid_argument(why); }

// Accepts decimal, or hexadecimal after a 0x or 0X prefix, and refuses a value above `largest`.
// The prefix is taken only when at least one digit follows, so a bare "0x" is read as decimal and
// fails at the 'x'. from_chars on an unsigned type takes no sign, so "-1" and "+1" fail, and a
// value too large for 64 bits is reported as an error rather than wrapping. Example: "0x03" gives
// base 16 and digits "03", value 3.
unsigned long long number(const std::string& option, const std::string& text, unsigned long long largest) {
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The end check refuses trailing text such as "12ms"; the empty check covers an empty
    // argument.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || value > largest) {
        reject(option + ": \"" + text + "\" is not a number up to " + std::to_string(largest));
    }
    return value;
}

Micros milliseconds(const std::string& option, const std::string& text) {
    // The cap of 86,400,000 ms is one day; times 1000 it is 8.64e10 µs, well inside long long.
    // Example: "30" becomes 30,000 µs.
    return Micros{static_cast<long long>(number(option, text, 86'400'000)) * 1000};
}

Micros seconds(const std::string& option, const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // !(value > 0) refuses zero, negatives and NaN in one test, and the upper bound of 86,400 s
    // also refuses infinity.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(value > 0) || value > 86'400) {
        reject(option + ": \"" + text + "\" is not a number of seconds");
    }
    // Rounds to the nearest microsecond: "1.5" becomes 1,500,000.
    return Micros{std::llround(value * 1e6)};
}

Mode mode(const std::string& option, const std::string& text) {
    const auto parsed = modeFromName(text);
    // modeFromName decides which spellings are accepted; any other text is refused with the three
    // names.
    if (!parsed) reject(option + ": \"" + text + "\" is not application, recovery or diag");
    return *parsed;
}

std::string versionText(const std::string& option, const std::string& text) {
    // Only the length is checked; any four characters are kept as given.
    if (text.size() != 4) reject(option + ": a version text has 4 characters, e.g. 0.85");
    return text;
}

OldContent oldContent(const std::string& option, const std::string& text) {
    if (text == "erased") return OldContent::Erased;
    if (text == "zeros") return OldContent::Zeros;
    if (text == "random") return OldContent::Random;
    // reject never returns, so no value needs to follow.
    reject(option + ": \"" + text + "\" is not erased, zeros or random");
}

// Creates the disappearance settings with their default values on first use. Because of this,
// --disappear-on-reset and --disappear-delay may come in either order, and each keeps the field
// set by the other. Giving only --disappear-delay still turns disappearing on.
ResetDisappearance& disappearance(DeviceConfig& config) {
    if (!config.disappearOnReset) config.disappearOnReset = ResetDisappearance{};
    return *config.disappearOnReset;
}

using Setter = std::function<void(EmulatorOptions&, const std::string& option, const std::string& value)>;
using Flag = std::function<void(EmulatorOptions&)>;

// Built once, on first call, as a function-local static. Each setter gets the option name as typed
// (n) for its messages and the raw value (v). A repeated option overwrites the earlier value,
// except --fault, which appends.
const std::map<std::string, Setter>& valueOptions() {
    static const std::map<std::string, Setter> options{
        {"--link", [](EmulatorOptions& o, const std::string&, const std::string& v) { o.link = v; }},
        {"--setting", [](EmulatorOptions& o, const std::string&, const std::string& v) { o.setting = v; }},
        {"--log", [](EmulatorOptions& o, const std::string&, const std::string& v) { o.logFile = v; }},
        {"--dump-internal", [](EmulatorOptions& o, const std::string&, const std::string& v) { o.dumpInternal = v; }},
        {"--dump-external", [](EmulatorOptions& o, const std::string&, const std::string& v) { o.dumpExternal = v; }},
        {"--ready-file", [](EmulatorOptions& o, const std::string&, const std::string& v) { o.readyFile = v; }},
        {"--exit-after", [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.exitAfter = seconds(n, v); }},
        {"--mode", [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.startMode = mode(n, v); }},
        {"--reset-mode",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.modeAfterReset = mode(n, v); }},
        {"--info-length",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             // The value is stored before the zero test, but the throw discards the whole result;
             // the accepted range is 1..4096.
             o.config.info.length = static_cast<std::size_t>(number(n, v, 4096));
             if (o.config.info.length == 0) reject(n + ": the INFO reply has at least 1 byte");
         }},
        {"--info-mode-byte",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             // The cap of 0xFF keeps the cast to Byte from dropping high bits, so "256" is refused
             // instead of becoming 0.
             o.config.info.modeByte = static_cast<Byte>(number(n, v, 0xFF));
         }},
        {"--first-version",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.info.firstVersion = versionText(n, v); }},
        {"--second-version",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.info.secondVersion = versionText(n, v); }},
        {"--disappear-on-reset",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             // The word never leaves backAfter empty; any other value must be milliseconds, so
             // "soon" is refused.
             disappearance(o.config).backAfter = v == "never" ? std::nullopt : std::optional<Micros>(milliseconds(n, v));
         }},
        {"--disappear-delay",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { disappearance(o.config).after = milliseconds(n, v); }},
        {"--reply-delay-us",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             // Unlike the other times, this one is given directly in microseconds, up to
             // 60,000,000.
             o.config.replyDelay = Micros{static_cast<long long>(number(n, v, 60'000'000))};
         }},
        {"--erase-time",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.eraseTime = milliseconds(n, v); }},
        {"--inter-byte-timeout",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             o.config.interByteTimeout = milliseconds(n, v);
             // milliseconds() already refuses negatives, so this test turns away only 0.
             if (o.config.interByteTimeout <= Micros{0}) reject(n + ": the timeout must be positive");
         }},
        {"--old-content",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             // Sets both flashes. A later --old-internal or --old-external overrides one of them,
             // while an --old-content given after them overwrites both again.
             o.config.internalContent = o.config.externalContent = oldContent(n, v);
         }},
        {"--old-internal",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.internalContent = oldContent(n, v); }},
        {"--old-external",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) { o.config.externalContent = oldContent(n, v); }},
        {"--seed",
         [](EmulatorOptions& o, const std::string& n, const std::string& v) {
             // The cap ~0ULL admits every 64-bit value, so only the form of the number is checked.
             o.config.contentSeed = number(n, v, ~0ULL);
         }},
        {"--fault",
         [](EmulatorOptions& o, const std::string&, const std::string& v) { o.config.faults.push_back(parseFaultRule(v)); }},
    };
    return options;
}

// Switches that take no value. -h cannot be written in the name=value form, because only arguments
// starting with "--" are split; "-h=x" is reported as an unknown option.
const std::map<std::string, Flag>& flagOptions() {
    static const std::map<std::string, Flag> options{
        {"--help", [](EmulatorOptions& o) { o.help = true; }},
        {"-h", [](EmulatorOptions& o) { o.help = true; }},
        {"--info-silent", [](EmulatorOptions& o) { o.config.answerInfoInApplication = false; }},
        {"--silent-reset", [](EmulatorOptions& o) { o.config.answerReset = false; }},
        {"--refuse-out-of-mode", [](EmulatorOptions& o) { o.config.refuseOutOfModeRequests = true; }},
    };
    return options;
}

}  // namespace

// Arguments are applied strictly left to right, so for an option set more than once the last one
// wins.
EmulatorOptions parseEmulatorOptions(const std::vector<std::string>& arguments) {
    EmulatorOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        // Splits at the first '=', so "--fault=ERASE#0=late:2500" gives the name --fault and the
        // value "ERASE#0=late:2500".
        if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Flags are looked up first; a flag written with "=value" is refused rather than having
        // its value ignored.
        if (const auto flag = flagOptions().find(name); flag != flagOptions().end()) {
            if (value) reject(name + " takes no value");
            flag->second(options);
            continue;
        }
        const auto setter = valueOptions().find(name);
        if (setter == valueOptions().end()) reject("unknown option " + name + " (see --help)");
        if (!value) {
            if (i + 1 == arguments.size()) reject(name + " needs a value");
            // The next argument is taken as the value whatever it looks like, so "--link
            // --setting" sets link to the text "--setting".
            value = arguments[++i];
        }
        setter->second(options, name, *value);
    }
    // With help requested, the required options are not demanded, though every argument was still
    // parsed and any unknown or bad one has already thrown.
    if (options.help) return options;
    // An empty path, as from "--link=", counts as missing.
    if (options.link.empty()) reject("--link PATH is required");
    if (options.setting.empty()) reject("--setting FILE is required");
    return options;
}

// The text is a fixed literal, not built from the option tables, so an option added to a table
// needs its line added here by hand. The defaults it names in parentheses are not checked against
// DeviceConfig.
std::string emulatorUsage() {
    return R"(Usage: velmor_device_emulator --link PATH --setting FILE [options]

An emulated Velmor device on a pseudo-terminal, reachable under PATH.
Runs until SIGINT or SIGTERM (or --exit-after), then writes the dumps.

  --link PATH                 the stable path to create (a link to the terminal)
  --setting FILE              diag-entry.conf holding the diagnostic entry texts
  --mode MODE                 start mode: application (default), recovery, diag
  --reset-mode MODE           mode after a RESET not armed by UPDATE (application)
  --info-silent               leave INFO unanswered in the application
  --info-length N             length of the INFO reply (64)
  --info-mode-byte N          mode byte of the INFO reply, whatever the mode
  --first-version TEXT        version text at bytes 36..39 (0.90)
  --second-version TEXT       version text at bytes 56..59 (1.00)
  --refuse-out-of-mode        refuse UPDATE and Wi-Fi requests outside diag
                              with [0x00, reason] instead of staying silent
  --silent-reset              leave RESET unanswered (it still restarts)
  --disappear-on-reset MS|never
                              vanish after a RESET and come back MS ms later
  --disappear-delay MS        from the RESET reply to vanishing (20)
  --reply-delay-us US         delay of every reply (0)
  --erase-time MS             time an erase takes before its reply (2)
  --inter-byte-timeout MS     a partial frame is dropped after this pause (100)
  --old-content erased|zeros|random
                              what both flashes hold before an erase (erased)
  --old-internal KIND, --old-external KIND   the same for one flash
  --seed N                    seed of the random old content (1)
  --fault RULE                inject a fault; repeatable. RULE is TARGET=ACTION:
                              TARGET: KIND#N, KIND#* or @MS (KIND: ERASE, WRITE,
                              WRITE_START, WRITE_END, VERIFY, WIFI_NORMAL,
                              WIFI_OTA, INFO, UPDATE, RESET, NULL)
                              ACTION: silent, code:BYTE, single, late:MS,
                              pieces:N[:GAP_MS], stray:BYTE[,BYTE...],
                              disappear[:MS]
                              e.g. WRITE#5=silent  RESET#0=disappear:3000
  --log FILE                  one line per request, text and dropped bytes
  --dump-internal FILE        write the internal flash (512 KiB) at exit
  --dump-external FILE        write the external flash (32 MiB) at exit
  --ready-file FILE           written once PATH exists; removed at exit
  --exit-after SECONDS        stop by itself after this long
  --help                      this text
)";
}

}  // namespace velmor::emulator
