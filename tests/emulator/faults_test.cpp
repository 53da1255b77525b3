/*
 * Tests that fault rules parse from their text, print back unchanged, reject malformed text, and
 * change what the device model sends. The parsing tests call parseFaultRule, toString and matches
 * directly. The behaviour tests push parsed rules into a DeviceConfig's faults, drive a Bench or a
 * bare DeviceModel, and compare the returned actions after reducing them through described().
 */
#include <gtest/gtest.h>

#include "tests/emulator/faults.hpp"
#include "tests/emulator/model_bench.hpp"

namespace velmor::emulator {
namespace {

using namespace test;
using Kind = Action::Kind;

// A comparable view of an Action holding only its kind, delay and bytes, so whole action lists can
// be checked with one EXPECT_EQ.
struct Expected {
    Kind kind;
    Micros delay;
    Bytes bytes;
    bool operator==(const Expected&) const = default;
};

// Keeps the actions' order, so a test also checks the sequence in which they are returned.
std::vector<Expected> described(const std::vector<Action>& actions) {
    std::vector<Expected> list;
    for (const Action& action : actions) list.push_back(Expected{action.kind, action.delay, action.bytes});
    return list;
}

// gtest finds this by argument-dependent lookup and uses it in failure messages. It prints the
// kind as a number, the delay in microseconds and only the byte count.
void PrintTo(const Expected& e, std::ostream* out) {
    *out << static_cast<int>(e.kind) << "@" << e.delay.count() << "us/" << e.bytes.size() << "B";
}

TEST(FaultRules, ParseTheirTargetsAndActions) {
    // The kind is parsed in any case, so "write" gives Write; occurrence 5 counts from 0, so this
    // rule hits the sixth write only.
    const FaultRule write = parseFaultRule("write#5=silent");
    EXPECT_EQ(write.kind, RequestKind::Write);
    EXPECT_EQ(write.occurrence, 5u);
    EXPECT_EQ(write.action, FaultAction::Silent);
    EXPECT_TRUE(write.matches(RequestKind::Write, 5));
    EXPECT_FALSE(write.matches(RequestKind::Write, 4));
    EXPECT_FALSE(write.matches(RequestKind::WriteEnd, 5));

    const FaultRule every = parseFaultRule("WRITE#*=pieces:3");
    // "#*" leaves occurrence empty, which makes matches accept any occurrence of the kind; the gap
    // falls back to DEFAULT_PIECE_GAP when omitted.
    EXPECT_FALSE(every.occurrence);
    EXPECT_TRUE(every.matches(RequestKind::Write, 0) && every.matches(RequestKind::Write, 9999));
    EXPECT_EQ(every.pieces, 3u);
    EXPECT_EQ(every.gap, DEFAULT_PIECE_GAP);

    // Bytes may be hex or decimal: 170 is the same byte as 0xAA. A moment rule has no kind, so
    // matches rejects every request.
    const FaultRule moment = parseFaultRule("@1500=stray:0x55,170");
    EXPECT_EQ(moment.at, ms(1500));
    EXPECT_FALSE(moment.matches(RequestKind::Info, 0));
    EXPECT_EQ(moment.bytes, (Bytes{0x55, 0xAA}));

    EXPECT_EQ(parseFaultRule("INFO#1=code:0xFB").code, 0xFB);
    EXPECT_EQ(parseFaultRule("ERASE#0=late:2500").delay, ms(2500));
    EXPECT_EQ(parseFaultRule("RESET#0=disappear:3000").backAfter, ms(3000));
    EXPECT_FALSE(parseFaultRule("RESET#0=disappear").backAfter);
}

TEST(FaultRules, PrintBackAsTheyAreParsed) {
    // toString writes the pieces gap even at its default, so the text here spells out ":15" in
    // order to round-trip.
    for (const char* text : {"WRITE#5=silent", "ERASE#0=late:2500", "RESET#0=disappear:3000", "INFO#1=code:0xFB",
                             "WRITE#*=pieces:3:15", "WIFI_OTA#2=single", "@1500=stray:0x55,0xAA", "@0=disappear",
                             "WRITE_START#0=stray:0x01"}) {
        EXPECT_EQ(toString(parseFaultRule(text)), text);
    }
}

TEST(FaultRules, RejectMalformedRules) {
    // Each text lacks a part or carries a bad value: a byte above 0xFF, zero pieces, an argument
    // to silent, an empty byte list, or an action a moment cannot take (silent, late).
    for (const char* text : {"", "INFO", "INFO#0", "INFO=silent", "FOO#0=silent", "INFO#x=silent", "INFO#0=loud",
                             "INFO#0=code:0x100", "INFO#0=code", "INFO#0=late", "INFO#0=late:abc", "INFO#0=pieces:0",
                             "INFO#0=silent:1", "INFO#0=stray:", "INFO#0=stray:1,,2", "@100=silent", "@x=stray:1",
                             "@100=late:5"}) {
        EXPECT_THROW(parseFaultRule(text), std::invalid_argument) << text;
    }
}

TEST(Faults, ChangeTheAnswerOfTheMatchingRequest) {
    // A fault-free bench gives the plain INFO answer, which the pieces case splits: the first two
    // pieces hold 21 bytes each and the third holds the rest. Five pieces of a 2-byte answer yield
    // only two sends. In "late in pieces", late moves the start to 2500 ms and pieces then adds
    // its 10 ms gap, giving 2510.
    const Bytes info = Bench(healthyConfig(Mode::Diag)).exchange(INFO);
    const struct {
        const char* name;
        std::vector<std::string> rules;
        Bytes request;
        std::vector<Expected> actions;
    } cases[] = {
        {"silent", {"WIFI_OTA#0=silent"}, WIFI_OTA, {}},
        {"code", {"WIFI_OTA#0=code:0xFB"}, WIFI_OTA, {{Kind::Send, ms(0), {0xFB, 0x00}}}},
        {"single", {"WIFI_OTA#0=single"}, WIFI_OTA, {{Kind::Send, ms(0), {0xA9}}}},
        {"late", {"WIFI_OTA#0=late:2500"}, WIFI_OTA, {{Kind::Send, ms(2500), {0xA9, 0x00}}}},
        {"pieces", {"INFO#0=pieces:3:20"}, INFO,
         {{Kind::Send, ms(0), Bytes(info.begin(), info.begin() + 21)},
          {Kind::Send, ms(20), Bytes(info.begin() + 21, info.begin() + 42)},
          {Kind::Send, ms(40), Bytes(info.begin() + 42, info.end())}}},
        {"more pieces than bytes", {"WIFI_OTA#0=pieces:5:1"}, WIFI_OTA,
         {{Kind::Send, ms(0), {0xA9}}, {Kind::Send, ms(1), {0x00}}}},
        {"stray", {"WIFI_OTA#0=stray:0x55,0xAA"}, WIFI_OTA,
         {{Kind::Send, ms(0), {0x55, 0xAA}}, {Kind::Send, ms(0), {0xA9, 0x00}}}},
        {"disappear and come back", {"WIFI_OTA#0=disappear:3000"}, WIFI_OTA,
         {{Kind::Disappear, ms(0), {}}, {Kind::Reappear, ms(3000), {}}}},
        {"disappear for good", {"WIFI_OTA#0=disappear"}, WIFI_OTA, {{Kind::Disappear, ms(0), {}}}},
        {"late in pieces", {"ERASE#0=late:2500", "ERASE#*=pieces:2:10"}, eraseBlock(1),
         {{Kind::Send, ms(2500), {0x28}}, {Kind::Send, ms(2510), {0x00}}}},
        {"another kind", {"INFO#0=silent"}, WIFI_OTA, {{Kind::Send, ms(0), {0xA9, 0x00}}}},
    };
    for (const auto& c : cases) {
        DeviceConfig config = healthyConfig(Mode::Diag);
        // Rules are appended in list order, which is the order in which they apply to a matching
        // request.
        for (const std::string& rule : c.rules) config.faults.push_back(parseFaultRule(rule));
        Bench bench(config);
        EXPECT_EQ(described(bench.feed(c.request)), c.actions) << c.name;
    }
}

TEST(Faults, HitOnlyTheirOccurrenceAndLeaveTheRequestItselfDone) {
    DeviceConfig config = healthyConfig(Mode::Diag);
    // WRITE#1 silences only the second write, while the WIFI_NORMAL rule changes the first byte of
    // every WIFI_NORMAL answer.
    config.faults = {parseFaultRule("WRITE#1=silent"), parseFaultRule("WIFI_NORMAL#*=code:0x11")};
    Bench bench(config);
    bench.exchange(eraseBlock(0));
    bench.exchange(WRITE_START);
    EXPECT_EQ(bench.exchange(writeFrame(0x0000, chunk(1))), (Bytes{0x39, 0x00}));
    EXPECT_TRUE(bench.exchange(writeFrame(0x0800, chunk(2))).empty());
    EXPECT_EQ(bench.exchange(writeFrame(0x1000, chunk(3))), (Bytes{0x39, 0x00}));
    // The write counter includes the silenced write, because a fault changes only the answer.
    EXPECT_EQ(bench.model.counters().writes, 3u) << "the silenced write was carried out";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bench.exchange(WIFI_NORMAL), (Bytes{0x11, 0x00}));

    const auto writes = bench.model.requests(RequestKind::Write);
    ASSERT_EQ(writes.size(), 3u);
    // The log records the applied fault's action text alongside the answer the device chose before
    // the fault hid it.
    EXPECT_EQ(writes[1].faults, "silent");
    EXPECT_EQ(writes[1].answer, Answer::Replied) << "the log says what the device decided";
    EXPECT_TRUE(writes[0].faults.empty());
}

TEST(Faults, AtAMomentFireOnceWhenTheirTimeComes) {
    DeviceConfig config = healthyConfig();
    // The rules are listed out of time order; nextDeadline still reports the earlier moment, 1500
    // ms.
    config.faults = {parseFaultRule("@2000=disappear:100"), parseFaultRule("@1500=stray:0x55")};
    DeviceModel model(config);
    EXPECT_EQ(model.nextDeadline(), ms(1500));
    EXPECT_TRUE(model.advanceTo(ms(1499)).empty());
    // At its moment, a stray rule sends its bytes with no delay.
    EXPECT_EQ(described(model.advanceTo(ms(1500))), (std::vector<Expected>{{Kind::Send, ms(0), {0x55}}}));
    EXPECT_EQ(model.nextDeadline(), ms(2000));
    // Bytes arriving late still find the moment's fault due first.
    EXPECT_EQ(described(model.receive(Bytes{0x00}, ms(2300))),
              (std::vector<Expected>{{Kind::Disappear, ms(0), {}}, {Kind::Reappear, ms(100), {}}}));
    // Both moment rules have fired and the reappear came back as an action, so no deadline is
    // left.
    EXPECT_FALSE(model.nextDeadline());
    EXPECT_TRUE(model.advanceTo(ms(5000)).empty());

    // A moment already past when the rule is added never comes.
    model.config().faults.push_back(parseFaultRule("@3000=stray:0x01"));
    // The clock already stands at 5000 ms, so the 3000 ms moment is never scheduled.
    EXPECT_FALSE(model.nextDeadline());
    EXPECT_TRUE(model.advanceTo(ms(6000)).empty());
}

}  // namespace
}  // namespace velmor::emulator
