// Two minutes of random clicks on the keys, the effect boxes and the buffer buttons, with
// fast repeats: the program must neither crash nor hang, never fall silent while a key is
// held, and keep its resident memory within a few MiB of what it used once warmed up.
#include "played.h"

#include <cstdlib>
#include <random>

namespace e2e {
namespace {

using listening::FirstNonZero;
using listening::LongestZeroRun;

constexpr double kSoakMs = 120000;
// Resident memory may grow this much over its level after the warm-up round.
constexpr long kMemoryGrowthKiB = 4 * 1024;
// A run of zeros longer than this while a key is held counts as silence.
constexpr std::size_t kSilentFrames = Frames(2);

struct Hold {
    std::size_t press;
    std::size_t release;
    int bufferMs;       // in force while the key was held
    std::string before; // the action before it, for the report of a failure
    std::string effects;
};

TEST_F(Played, TwoMinutesOfRandomClicks) {
    const unsigned seed = std::getenv("KLAVETTA_SOAK_SEED")
                              ? std::strtoul(std::getenv("KLAVETTA_SOAK_SEED"), nullptr, 10)
                              : std::random_device{}();
    Report("seed " + std::to_string(seed) + " (KLAVETTA_SOAK_SEED repeats a run)");
    std::mt19937 random(seed);
    auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };

    const auto log = program().CopyStartUpLog();
    ASSERT_TRUE(log);
    const auto buffer = BufferFromLog(*log);
    ASSERT_TRUE(buffer) << *log;
    const std::string window = std::to_string(program().window());
    auto at = [&](Point p) {
        return std::vector<std::string>{"mousemove", "--window", window, std::to_string(p.x),
                                        std::to_string(p.y)};
    };

    // Warm-up: every control once, so that lazily built caches count as start-up.
    for (int code = 0; code < 9; ++code) {
        program().Click(EffectBox(code));
        program().Click(EffectBox(code));
    }
    program().Click(kPlusButton);
    program().Click(kMinusButton);
    for (int tag = 0; tag < 13; ++tag) program().Click(KeyCentre(tag));
    ASSERT_TRUE(program().WaitFor(1000ms));
    const long startKiB = program().ResidentKiB();
    long highestKiB = startKiB;

    std::vector<Hold> holds;
    std::vector<bool> effectOn(9, false);
    int bufferSteps = 0; // never below the start-up length, so the device never starves
    int actions = 0, checks = 0, underrunLines = 0;
    std::string previous, last;
    std::size_t longestSend = 0;
    const std::size_t end = program().CapturedFrames() + Frames(kSoakMs);
    std::size_t nextCheck = program().CapturedFrames() + Frames(15000);
    while (program().CapturedFrames() < end) {
        const int choice = uniform(0, 99);
        ++actions;
        previous = last;
        if (choice < 35) { // hold a key
            auto words = at(KeyCentre(uniform(0, 12)));
            words.insert(words.end(), {"mousedown", "1"});
            // The press counts from when xdotool has handed it to the X server: starting
            // xdotool itself can take long on a busy machine.
            const std::size_t sent = program().CapturedFrames();
            ASSERT_TRUE(program().Xdotool(words));
            const std::size_t press = program().CapturedFrames();
            longestSend = std::max(longestSend, press - sent);
            ASSERT_TRUE(program().WaitFor(std::chrono::milliseconds(uniform(20, 600))));
            last = "hold";
            std::string effects;
            for (int code = 0; code < 9; ++code)
                if (effectOn[code]) effects += std::to_string(code);
            holds.push_back({press, program().Release(), *buffer + bufferSteps, previous, effects});
        } else if (choice < 55) { // an effect box
            const int code = uniform(0, 8);
            program().Click(EffectBox(code));
            effectOn[code] = !effectOn[code];
            last = "effect box " + std::to_string(code);
        } else if (choice < 70) { // "+" or "-", often in a fast burst
            const bool plus = bufferSteps <= 0 || uniform(0, 1) == 1;
            const int count = uniform(0, 2) == 0 ? 1 : uniform(3, 12);
            auto words = at(plus ? kPlusButton : kMinusButton);
            words.insert(words.end(),
                         {"click", "--repeat", std::to_string(count), "--delay", "25", "1"});
            ASSERT_TRUE(program().Xdotool(words));
            bufferSteps += plus ? count : -count;
            last = std::string(plus ? "+" : "-") + " x" + std::to_string(count);
            if (bufferSteps < 0) { // "-" went below the start: step back up
                auto up = at(kPlusButton);
                up.insert(up.end(), {"click", "--repeat", std::to_string(-bufferSteps), "--delay",
                                     "25", "1"});
                ASSERT_TRUE(program().Xdotool(up));
                bufferSteps = 0;
            }
        } else if (choice < 85) { // fast taps on one key
            auto words = at(KeyCentre(uniform(0, 12)));
            last = "taps";
            words.insert(words.end(), {"click", "--repeat", std::to_string(uniform(2, 10)),
                                       "--delay", std::to_string(uniform(5, 40)),
                                       std::to_string(uniform(0, 3) == 0 ? 3 : 1)});
            ASSERT_TRUE(program().Xdotool(words));
        } else if (choice < 92) { // a double click on a key
            auto words = at(KeyCentre(uniform(0, 12)));
            last = "double click";
            words.insert(words.end(), {"click", "--repeat", "2", "--delay", "1", "1"});
            ASSERT_TRUE(program().Xdotool(words));
        } else { // a pause
            last = "pause";
            ASSERT_TRUE(program().WaitFor(std::chrono::milliseconds(uniform(10, 300))));
        }
        ASSERT_TRUE(program().Alive()) << "the program died after " << actions << " actions:\n"
                                       << program().ErrorOutput();
        highestKiB = std::max(highestKiB, program().ResidentKiB());
        if (program().CapturedFrames() >= nextCheck) {
            // The window still answers: the log can be copied, and holds only its lines.
            const auto again = program().CopyLog();
            ASSERT_TRUE(again) << "the window stopped answering after " << actions << " actions";
            // The start-up lines and the output line; a short stream is reported once a
            // second, and counted here, but is no fault of the window.
            std::size_t lines = 0;
            int underruns = 0;
            for (const auto& line : LogLines(*again)) {
                if (line.rfind("underrun: ", 0) == 0)
                    ++underruns;
                else
                    ++lines;
            }
            underrunLines = underruns; // the log keeps them all
            EXPECT_EQ(lines, 11u) << *again;
            ++checks;
            nextCheck = program().CapturedFrames() + Frames(15000);
        }
    }
    const long lastKiB = program().ResidentKiB();
    Capture c;
    ASSERT_NO_FATAL_FAILURE(Finish(&c));

    Report(std::to_string(actions) + " actions, " + std::to_string(holds.size()) + " held notes, " +
           std::to_string(checks) + " answer checks (" + std::to_string(underrunLines) +
           " underrun lines seen), buffer " + std::to_string(*buffer + bufferSteps) +
           " ms at the end");
    Report("resident memory: " + std::to_string(startKiB) + " KiB after warm-up, highest " +
           std::to_string(highestKiB) + " KiB, last " + std::to_string(lastKiB) + " KiB");
    EXPECT_LE(highestKiB - startKiB, kMemoryGrowthKiB);

    // Held notes: from the moment the note must be heard to the release, no silence. The
    // note is heard after the buffer in force, an update period and a device period (10 ms
    // each at most), and the event's way through the X server and the window: 100 ms for
    // those on a busy machine.
    Report("longest start of xdotool for a press: " + std::to_string(longestSend * 1000 / kRateHz) +
           " ms");
    std::size_t checked = 0, longest = 0, silentHolds = 0;
    for (const Hold& h : holds) {
        const std::size_t lead = Frames(h.bufferMs + 100);
        if (h.press + lead >= h.release) continue;
        const std::size_t run = LongestZeroRun(c.left, h.press + lead, h.release);
        longest = std::max(longest, run);
        if (run > kSilentFrames) {
            ++silentHolds;
            const auto sound = FirstNonZero(c.left, h.press, h.release);
            std::cout << "silent hold: press at frame " << h.press << ", held "
                      << (h.release - h.press) * 1000 / kRateHz << " ms, buffer " << h.bufferMs
                      << " ms, zero run " << run << " frames, first sound "
                      << (sound ? std::to_string((*sound - h.press) * 1000 / kRateHz) +
                                      " ms after the press"
                                : std::string("never"))
                      << ", after: " << h.before << ", effects on: " << h.effects << "\n";
        }
        ++checked;
    }
    Report(std::to_string(checked) + " holds long enough to check; longest zero run in them " +
           std::to_string(longest) + " frames");
    EXPECT_GT(checked, 10u);
    EXPECT_EQ(silentHolds, 0u) << "the sound stopped while a key was held";
}

} // namespace
} // namespace e2e
