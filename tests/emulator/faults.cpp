/*
 * Parses and prints fault rules of the form TARGET=ACTION. parseFaultRule splits the text at its
 * first '='. parseTarget fills either the moment (@MS) or the request kind and occurrence, and
 * parseAction fills the action and its arguments, then refuses a moment target for any action but
 * stray and disappear. FaultRule::matches decides whether a rule applies to a given occurrence of
 * a request kind, and toString with actionText turns a rule back into text. Parse errors are
 * std::invalid_argument messages quoting the whole rule.
 */
#include "tests/emulator/faults.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace velmor::emulator {
namespace {

// Unlike entry-text errors, these quote the rule text as given.
[[noreturn]] void reject(std::string_view rule, const std::string& why) {
    throw std::invalid_argument("fault rule \"" + std::string(rule) + "\": " + why);
}

// Same forms as the option parser: decimal or 0x hex, no sign, nothing after the digits and no
// range limit of its own. An empty text yields nullopt.
std::optional<unsigned long long> parseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Micros parseMilliseconds(std::string_view rule, std::string_view text) {
    const auto value = parseNumber(text);
    // The cap of one day, 86,400,000 ms, keeps the product in microseconds inside long long.
    if (!value || *value > 86'400'000ULL) reject(rule, "\"" + std::string(text) + "\" is not a time in milliseconds");
    return Micros{static_cast<long long>(*value) * 1000};
}

Byte parseByte(std::string_view rule, std::string_view text) {
    const auto value = parseNumber(text);
    // Anything above 0xFF, such as 256 or 0x100, is refused.
    if (!value || *value > 0xFF) reject(rule, "\"" + std::string(text) + "\" is not a byte");
    return static_cast<Byte>(*value);
}

// Every comma-separated piece must be a byte, so "1,,2" or a trailing comma fails on the empty
// piece; "0x0D,10" gives two bytes.
Bytes parseBytes(std::string_view rule, std::string_view text) {
    Bytes bytes;
    for (;;) {
        const std::size_t comma = text.find(',');
        bytes.push_back(parseByte(rule, text.substr(0, comma)));
        if (comma == std::string_view::npos) return bytes;
        text.remove_prefix(comma + 1);
    }
}

void parseTarget(std::string_view rule, std::string_view target, FaultRule& fault) {
    // A moment target leaves kind and occurrence empty, so such a rule never matches a request
    // through matches().
    if (!target.empty() && target.front() == '@') {
        fault.at = parseMilliseconds(rule, target.substr(1));
        return;
    }
    const std::size_t hash = target.find('#');
    if (hash == std::string_view::npos) reject(rule, "the target needs KIND#N, KIND#* or @MS");
    // Splits at the first '#'; kindFromName decides which names are known.
    fault.kind = kindFromName(target.substr(0, hash));
    if (!fault.kind) reject(rule, "unknown request kind \"" + std::string(target.substr(0, hash)) + "\"");
    const std::string_view occurrence = target.substr(hash + 1);
    // "*" leaves occurrence empty, which matches every request of the kind.
    if (occurrence == "*") return;
    const auto number = parseNumber(occurrence);
    if (!number) reject(rule, "\"" + std::string(occurrence) + "\" is not an occurrence number or *");
    // No upper bound is placed on N.
    fault.occurrence = static_cast<std::size_t>(*number);
}

// The action's name and its arguments, split at colons.
std::vector<std::string_view> splitAtColons(std::string_view text) {
    // Always yields at least one part, the name; "pieces:3:" gives an empty third part that then
    // fails as a time.
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

void parseAction(std::string_view rule, std::string_view action, FaultRule& fault) {
    const std::vector<std::string_view> parts = splitAtColons(action);
    const std::string_view name = parts[0];
    const auto arguments = [&](std::size_t least, std::size_t most) {
        // parts holds at least one element, so parts.size() - 1 cannot underflow.
        if (parts.size() - 1 < least || parts.size() - 1 > most) {
            reject(rule, "wrong number of arguments for \"" + std::string(name) + "\"");
        }
    };
    if (name == "silent") {
        arguments(0, 0);
        fault.action = FaultAction::Silent;
    } else if (name == "code") {
        arguments(1, 1);
        fault.action = FaultAction::Code;
        fault.code = parseByte(rule, parts[1]);
    } else if (name == "single") {
        arguments(0, 0);
        fault.action = FaultAction::Single;
    } else if (name == "late") {
        arguments(1, 1);
        fault.action = FaultAction::Late;
        fault.delay = parseMilliseconds(rule, parts[1]);
    } else if (name == "pieces") {
        arguments(1, 2);
        fault.action = FaultAction::Pieces;
        const auto count = parseNumber(parts[1]);
        // pieces:0 and counts above 4096 are refused; an optional third part sets the gap.
        if (!count || *count < 1 || *count > 4096) reject(rule, "the number of pieces must be 1..4096");
        fault.pieces = static_cast<unsigned>(*count);
        if (parts.size() == 3) fault.gap = parseMilliseconds(rule, parts[2]);
    } else if (name == "stray") {
        arguments(1, 1);
        fault.action = FaultAction::Stray;
        fault.bytes = parseBytes(rule, parts[1]);
    } else if (name == "disappear") {
        arguments(0, 1);
        fault.action = FaultAction::Disappear;
        if (parts.size() == 2) fault.backAfter = parseMilliseconds(rule, parts[1]);
    } else {
        reject(rule, "unknown action \"" + std::string(name) + "\"");
    }
    // Checked after the action is known, since the target was parsed first and a @ rule is valid
    // only with stray or disappear.
    if (fault.at && fault.action != FaultAction::Stray && fault.action != FaultAction::Disappear) {
        reject(rule, "only stray and disappear can happen at a moment");
    }
}

// Truncates to whole milliseconds, which is exact for times parsed here since they are always
// whole milliseconds.
std::string milliseconds(Micros time) { return std::to_string(time.count() / 1000); }

// Five bytes hold "0x", two uppercase hex digits and the terminating null.
std::string hexByte(Byte byte) {
    char text[5];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

}  // namespace

bool FaultRule::matches(RequestKind requestKind, std::size_t requestOccurrence) const {
    // An empty kind, as in a @ rule, never equals the request's kind; an empty occurrence matches
    // any count.
    return kind == requestKind && (!occurrence || *occurrence == requestOccurrence);
}

FaultRule parseFaultRule(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) reject(text, "expected TARGET=ACTION");
    FaultRule fault;
    parseTarget(text, text.substr(0, equals), fault);
    parseAction(text, text.substr(equals + 1), fault);
    return fault;
}

std::string actionText(const FaultRule& rule) {
    switch (rule.action) {
        case FaultAction::Silent: return "silent";
        case FaultAction::Code: return "code:" + hexByte(rule.code);
        case FaultAction::Single: return "single";
        case FaultAction::Late: return "late:" + milliseconds(rule.delay);
        // Always prints the gap, so a rule parsed from "pieces:3" comes back with a gap field
        // added.
        case FaultAction::Pieces: return "pieces:" + std::to_string(rule.pieces) + ":" + milliseconds(rule.gap);
        case FaultAction::Stray: {
            std::string text = "stray:";
            for (std::size_t i = 0; i < rule.bytes.size(); ++i) text += (i ? "," : "") + hexByte(rule.bytes[i]);
            return text;
        }
        case FaultAction::Disappear: return rule.backAfter ? "disappear:" + milliseconds(*rule.backAfter) : "disappear";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

std::string toString(const FaultRule& rule) {
    std::string target;
    if (rule.at) {
        target = "@" + milliseconds(*rule.at);
    } else if (rule.kind) {
        // A rule with neither a moment nor a kind prints an empty target.
        target = std::string(kindName(*rule.kind)) + "#" + (rule.occurrence ? std::to_string(*rule.occurrence) : "*");
    }
    return target + "=" + actionText(rule);
}

}  // namespace velmor::emulator
