// Seeded randomized runs of whole procedures against a device that answers at
// random: silence, wrong codes, short replies, pieces, stray bytes, late
// replies, and disappearing (sometimes coming back). Whatever it does, every
// run ends, its records never decrease, the result agrees with the last
// record, and what the device received and the caller saw, in order, is the
// beginning of what a healthy device would have received and shown: nothing is
// sent after the step that failed.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "contents_update/contents_update.hpp"
#include "main_update/main_firmware_update.hpp"
#include "tests/sim/device_scripts.hpp"
#include "tests/sim/sim_rig.hpp"
#include "tests/sim/temp_dir.hpp"
#include "wifi_tools/wifi_ota.hpp"

namespace velmor {
namespace {

using sim::FrameKind;
using sim::Micros;
using sim::ms;
using sim::Reaction;
using Journal = std::vector<std::string>;

// Records and frames in the order they happened. Version notices are left out:
// whether they appear depends on the replies, not on the procedure's road.
class JournalOutput final : public RecordOutput {
public:
    explicit JournalOutput(Journal& journal) : journal_(journal) {}
    void makeUnbuffered() override {}
    void write(std::string_view record) override {
        if (record != "#A1*\n") journal_.push_back("R" + std::string(record.substr(0, record.size() - 1)));
    }

private:
    Journal& journal_;
};

std::string frameEntry(const Bytes& block) {
    const FrameKind kind = sim::kindOf(block);
    std::string entry = "F" + sim::kindName(kind);
    // Parameters tell frames of one kind apart: sector or block, write address.
    const std::size_t shown = kind == FrameKind::Erase ? block.size() : kind == FrameKind::Write ? 6 : 0;
    for (std::size_t i = 2; i < shown && i < block.size(); ++i) entry += ":" + std::to_string(block[i]);
    return entry;
}

enum class Fault { Silence, WrongCode, OneByte, StrayFirst, Late };
constexpr Fault CLEAN_FAULTS[] = {Fault::Silence, Fault::WrongCode, Fault::OneByte, Fault::StrayFirst, Fault::Late};

struct DevicePlan {
    // The mode byte of the first INFO reply; none: no reply at all.
    std::optional<Byte> firstMode;
    Byte laterMode = 2;
    bool firstText = false;   // the first version text in the first INFO reply
    bool secondInfoText = false;  // ... in the later ones
    // One fault at the block with this index (counting every block received).
    std::optional<std::size_t> faultAt;
    Fault fault = Fault::Silence;
    // Noise on every block: replies in pieces and at random moments, and with
    // this chance each, stray bytes, late or lost replies, the device vanishing.
    bool chaos = false;
    double noise = 0.01;
};

class RandomDevice {
public:
    RandomDevice(DevicePlan plan, std::uint32_t seed) : plan_(plan), random_(seed) {}

    bool vanished() const { return vanished_; }

    Reaction respond(const Bytes& block) {
        const std::size_t index = blocks_++;
        const FrameKind kind = sim::kindOf(block);
        std::optional<Bytes> healthy = healthyAnswer(kind);
        if (plan_.faultAt == index) return faulty(kind, healthy);
        if (!plan_.chaos) return healthy ? sim::reply(*healthy, delayWithin(kind)) : sim::silence();
        return chaotic(kind, healthy);
    }

private:
    std::optional<Bytes> healthyAnswer(FrameKind kind) {
        switch (kind) {
            case FrameKind::Info: {
                const bool first = infos_++ == 0;
                if (first && !plan_.firstMode) return std::nullopt;
                return sim::InfoReply{.mode = first ? *plan_.firstMode : plan_.laterMode,
                                      .firstText = first ? plan_.firstText : plan_.secondInfoText}
                    .bytes();
            }
            case FrameKind::Update: return Bytes{0xFB, 0x00};
            case FrameKind::WiFiOta: return Bytes{0xA9, 0x00};
            case FrameKind::Erase: return Bytes{0x28, 0x00};
            case FrameKind::WriteStart: return Bytes{0x38, 0x00};
            case FrameKind::Write: return Bytes{0x39, 0x00};
            case FrameKind::WriteEnd: return Bytes{0x3A, 0x00};
            default: return std::nullopt;
        }
    }

    static bool isFlashFrame(FrameKind kind) {
        return kind == FrameKind::Erase || kind == FrameKind::WriteStart || kind == FrameKind::Write ||
               kind == FrameKind::WriteEnd;
    }

    Micros uniform(long long lowMs, long long highMs) {
        return ms(std::uniform_int_distribution<long long>(lowMs, highMs)(random_));
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // Well inside the wait that judges the reply.
    Micros delayWithin(FrameKind kind) { return isFlashFrame(kind) ? uniform(0, 25) : uniform(0, 400); }
    // After that wait has given up.
    Micros delayBeyond(FrameKind kind) {
        if (kind == FrameKind::WriteStart || kind == FrameKind::WriteEnd) return uniform(5100, 6000);
        // ERASE frames get 1.8 s of records before their polls start.
        if (isFlashFrame(kind)) return uniform(302000, 303000);
        return kind == FrameKind::WiFiOta ? uniform(1100, 1500) : uniform(600, 1500);
    }

    Reaction faulty(FrameKind kind, const std::optional<Bytes>& healthy) {
        // A block that gets no answer can only be left unanswered; bytes out of
        // nowhere are the chaos runs' business.
        if (!healthy) return sim::silence();
        const Bytes& answer = *healthy;
        switch (plan_.fault) {
            case Fault::Silence: return sim::silence();
            case Fault::WrongCode: {
                Bytes wrong = answer;
                wrong[0] = static_cast<Byte>(wrong[0] ^ 0x01);
                return sim::reply(wrong, delayWithin(kind));
            }
            case Fault::OneByte: return sim::reply(Bytes{answer[0]}, delayWithin(kind));
            case Fault::StrayFirst: {
                Bytes stray(answer.size() + 1, 0x55);
                std::copy(answer.begin(), answer.end(), stray.begin() + 1);
                return sim::reply(stray, delayWithin(kind));
            }
            case Fault::Late: return sim::reply(answer, delayBeyond(kind));
        }
        return sim::silence();
    }

    Reaction chaotic(FrameKind kind, const std::optional<Bytes>& healthy) {
        Reaction reaction;
        if (healthy) {
            const Bytes& answer = *healthy;
            const Micros at = chance(plan_.noise) ? delayBeyond(kind) : delayWithin(kind);
            if (chance(0.3) && answer.size() > 1) {
                const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, answer.size() - 1)(random_);
                reaction.pieces.push_back({at, Bytes(answer.begin(), answer.begin() + static_cast<long>(cut))});
                reaction.pieces.push_back({at + uniform(0, 30), Bytes(answer.begin() + static_cast<long>(cut), answer.end())});
            } else if (!chance(plan_.noise / 2)) {
                reaction.pieces.push_back({at, answer});
            }
        }
        if (chance(plan_.noise)) reaction.pieces.push_back({uniform(0, 600), Bytes{static_cast<Byte>(random_() & 0xFF)}});
        if (chance(plan_.noise / 5)) {
            vanished_ = true;
            reaction.unplugAfter = uniform(0, 600);
            if (chance(0.6)) reaction.replugAfter = *reaction.unplugAfter + uniform(100, 12000);
        }
        return reaction;
    }

    DevicePlan plan_;
    std::mt19937 random_;
    std::size_t blocks_ = 0;
    std::size_t infos_ = 0;
    bool vanished_ = false;
};

struct Procedure {
    const char* name;
    std::function<std::unique_ptr<SerialLink>(LinkEnvironment)> make;
    std::function<void(const sim::TempDir&)> prepare;
    int lastRecord;
    // Blocks whose result the procedure does not test: a fault there must not stop it.
    std::function<bool(FrameKind kind, std::size_t ordinalOfKind)> untested;
};

struct RunResult {
    bool result = false;
    Journal journal;
    std::vector<int> progress;
    std::size_t framesReceived = 0;
    bool vanished = false;
};

RunResult runOnce(const Procedure& procedure, const DevicePlan& plan, std::uint32_t seed) {
    sim::SimRig rig;
    sim::TempDir folder;
    procedure.prepare(folder);
    RunResult run;
    auto device = std::make_shared<RandomDevice>(plan, seed);
    rig.device.setResponder([&run, device](const Bytes& block, std::size_t) {
        run.journal.push_back(frameEntry(block));
        return device->respond(block);
    });
    JournalOutput output(run.journal);
    LinkEnvironment environment{rig.ports, rig.loop, output, {procedure.name, sim::DEVICE_PATH}, sim::TEST_ENTRY_SEQUENCE,
                                folder.path()};
    const auto link = procedure.make(std::move(environment));
    run.result = link->run();
    for (const std::string& entry : run.journal) {
        if (entry[0] == 'R') run.progress.push_back(std::stoi(entry.substr(3)));
    }
    run.framesReceived = rig.device.frames().size();
    run.vanished = device->vanished();
    return run;
}

bool startsWith(const Journal& whole, const Journal& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

std::vector<Journal> healthyJournals(const Procedure& procedure) {
    std::vector<Journal> journals;
    for (const std::optional<Byte> firstMode :
         {std::optional<Byte>{}, std::optional<Byte>{0}, std::optional<Byte>{1}, std::optional<Byte>{2}}) {
        for (const bool text : {false, true}) {
            DevicePlan plan;
            plan.firstMode = firstMode;
            plan.firstText = text;
            RunResult run = runOnce(procedure, plan, 1);
            journals.push_back(run.journal);
        }
    }
    return journals;
}

std::size_t frameCount(const Journal& journal) {
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const std::string& e) { return e[0] == 'F'; }));
}

void checkRandomRuns(const Procedure& procedure, int cleanRuns, int chaosRuns, std::uint32_t seed) {
    const std::vector<Journal> healthy = healthyJournals(procedure);
    const std::size_t longest = frameCount(*std::max_element(healthy.begin(), healthy.end(), [](const Journal& a, const Journal& b) {
        return frameCount(a) < frameCount(b);
    }));
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    for (int i = 0; i < cleanRuns + chaosRuns; ++i) {
        const bool chaos = i >= cleanRuns;
        DevicePlan plan;
        const std::optional<Byte> modes[] = {std::nullopt, Byte{0}, Byte{1}, Byte{2}};
        plan.firstMode = modes[pick(4)];
        plan.laterMode = pick(2) == 0 ? 1 : 2;
        plan.firstText = pick(3) == 0;
        plan.secondInfoText = pick(3) == 0;
        plan.chaos = chaos;
        const double noises[] = {0.0001, 0.001, 0.01, 0.05};
        plan.noise = noises[pick(std::size(noises))];
        if (!chaos) {
            // Half the faults among the first blocks, so every phase gets its share.
            plan.faultAt = pick(2) == 0 ? pick(std::min<std::size_t>(longest, 700)) : pick(longest + longest / 10);
            plan.fault = CLEAN_FAULTS[pick(std::size(CLEAN_FAULTS))];
        }
        const std::uint32_t runSeed = static_cast<std::uint32_t>(random());
        const std::string label = std::string(procedure.name) + " run " + std::to_string(i) + " seed " + std::to_string(runSeed);

        const RunResult run = runOnce(procedure, plan, runSeed);

        ASSERT_FALSE(run.progress.empty()) << label;
        for (std::size_t k = 1; k < run.progress.size(); ++k) ASSERT_GE(run.progress[k], run.progress[k - 1]) << label;
        ASSERT_EQ(run.result, run.progress.back() == procedure.lastRecord) << label;

        // Frames that never reached a vanished device leave gaps, so only the
        // records are compared then.
        const auto comparable = [&](const Journal& journal) {
            if (!run.vanished) return journal;
            Journal records;
            for (const std::string& entry : journal) if (entry[0] == 'R') records.push_back(entry);
            return records;
        };
        const bool isPrefix = std::any_of(healthy.begin(), healthy.end(), [&](const Journal& journal) {
            return startsWith(comparable(journal), comparable(run.journal));
        });
        ASSERT_TRUE(isPrefix) << label << ": the run left the healthy road: " << ::testing::PrintToString(run.journal);

        if (!chaos && plan.faultAt && *plan.faultAt < run.framesReceived) {
            // Find the faulted block's kind and ordinal, to know whether its result counts.
            const std::size_t at = *plan.faultAt;
            std::size_t seen = 0, ordinal = 0;
            std::string faultedKind;
            for (const std::string& entry : run.journal) {
                if (entry[0] != 'F') continue;
                if (seen == at) faultedKind = entry.substr(0, entry.find(':'));
                ++seen;
            }
            seen = 0;
            for (const std::string& entry : run.journal) {
                if (entry[0] != 'F') continue;
                if (seen++ == at) break;
                if (entry.substr(0, entry.find(':')) == faultedKind) ++ordinal;
            }
            FrameKind kind = FrameKind::Other;
            for (FrameKind candidate : {FrameKind::Info, FrameKind::Update, FrameKind::Reset, FrameKind::WiFiOta, FrameKind::Erase,
                                        FrameKind::WriteStart, FrameKind::Write, FrameKind::WriteEnd, FrameKind::Text}) {
                if ("F" + sim::kindName(candidate) == faultedKind) kind = candidate;
            }
            if (procedure.untested(kind, ordinal)) {
                ASSERT_TRUE(run.result) << label << ": a fault at " << faultedKind << " #" << ordinal << " must not stop it";
            } else {
                ASSERT_FALSE(run.result) << label << ": " << faultedKind << " #" << ordinal << " failed";
                ASSERT_EQ(run.framesReceived, at + 1) << label << ": something was sent after " << faultedKind;
            }
        }
    }
}

TEST(RandomFaults, MainProcedure) {
    const Procedure procedure{
        "velmor_update_main",
        [](LinkEnvironment environment) { return std::make_unique<MainFirmwareUpdate>(std::move(environment)); },
        [](const sim::TempDir& folder) { folder.write("main-1.44.bin", sim::patternedImage(458752, 4)); },
        100,
        [](FrameKind kind, std::size_t ordinal) {
            return (kind == FrameKind::Info && ordinal == 0) || kind == FrameKind::Reset || kind == FrameKind::Text;
        }};
    checkRandomRuns(procedure, 300, 200, 20261217);
}

TEST(RandomFaults, ContentsProcedure) {
    const Procedure procedure{
        "velmor_update_contents",
        [](LinkEnvironment environment) { return std::make_unique<ContentsUpdate>(std::move(environment)); },
        [](const sim::TempDir& folder) { folder.write("contents-1.0.0.2.bin", sim::patternedImage(70000, 8)); },
        100,
        [](FrameKind kind, std::size_t ordinal) {
            return (kind == FrameKind::Info && ordinal == 0) || kind == FrameKind::Reset || kind == FrameKind::Text;
        }};
    checkRandomRuns(procedure, 40, 20, 771);
}

TEST(RandomFaults, WiFiOtaProcedure) {
    const Procedure procedure{
        "velmor_update_wifi_1",
        [](LinkEnvironment environment) { return std::make_unique<WiFiOta>(std::move(environment)); },
        [](const sim::TempDir&) {},
        8,
        [](FrameKind kind, std::size_t ordinal) { return (kind == FrameKind::Info && ordinal == 0) || kind == FrameKind::Text; }};
    checkRandomRuns(procedure, 300, 200, 4242);
}

}  // namespace
}  // namespace velmor
