// The library's operations as a caller sees them: configuration limits, every error path,
// driver failures, stream lifetime. Runs on SDL's dummy driver.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "bass.h"
#include "bass_test_support.h"
#include "bass_testing.h"

namespace {

using basstest::Source;

// The same sample for every frame and channel: the tests that use it look at the calls, their
// number and their lengths, not at the sound.
std::int16_t Quiet(std::uint64_t, int) {
    return 1;
}

// Gives each test the dummy driver, the test effects and the same configuration, but leaves the
// library closed: a test calls BASS_Init itself, after any settings it needs first. With the test
// factory, effect types 0 and 1 can be attached and type 4 has no effect behind it.
class BassApi : public ::testing::Test {
protected:
    void SetUp() override {
        basstest::UseDummyDriver();
        BassSetEffectFactoryForTesting(basstest::MakeTestEffect);
        // The period goes first because the buffer's lower limit is the period plus one: with a
        // period of 100 still in force, a buffer of 100 would become 101.
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
        BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
    }
    void TearDown() override {
        // The result is ignored, since the call fails when the test has closed the library itself
        // or never opened it. It comes before the factory is taken away, so no stream is left open
        // at that point.
        BASS_Free();
        BassSetEffectFactoryForTesting(nullptr);
    }
};

TEST_F(BassApi, ConfigurationIsClampedAndReadBack) {
    struct Case {
        DWORD option;
        std::int64_t value; // as the caller passes it, read as a signed 32-bit number
        DWORD expected;
    };
    // In order: the buffer's lower limit follows the update period in force.
    const Case cases[] = {
        {BASS_CONFIG_UPDATEPERIOD, 0, 5},
        {BASS_CONFIG_UPDATEPERIOD, 4, 5},
        {BASS_CONFIG_UPDATEPERIOD, 7, 7},
        {BASS_CONFIG_UPDATEPERIOD, 101, 100},
        {BASS_CONFIG_UPDATEPERIOD, -1, 5},
        {BASS_CONFIG_UPDATEPERIOD, 10, 10},
        {BASS_CONFIG_BUFFER, 0, 11},
        {BASS_CONFIG_BUFFER, 10, 11},
        {BASS_CONFIG_BUFFER, 11, 11},
        {BASS_CONFIG_BUFFER, 9999, 5000},
        {BASS_CONFIG_BUFFER, -1, 11},
        {BASS_CONFIG_BUFFER, 5000, 5000},
        {BASS_CONFIG_BUFFER, 20, 20},
        // A longer update period lifts a buffer that would no longer exceed it.
        {BASS_CONFIG_UPDATEPERIOD, 50, 50},
        {BASS_CONFIG_BUFFER, 0, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.option << " value " << c.value);
        // A value out of range is adjusted, not refused, so these calls succeed as well. The cast
        // turns -1 into 0xFFFFFFFF; read as unsigned it would end at the upper limit, and the
        // table expects the lower one.
        EXPECT_EQ(BASS_SetConfig(c.option, static_cast<DWORD>(c.value)), BASS_TRUE);
        EXPECT_EQ(BASS_GetConfig(c.option), c.expected);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    }
    // Here the period changes after the buffer was set: 60 exceeds 50 but not 80, so the buffer
    // must rise to 80 + 1 = 81 without being set again.
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 50);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 60);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 80);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_BUFFER), 81u);
    // Only the upper half is compared, which holds version 2.4; the lower half may differ.
    EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u);
}

// Each row: a call, the value it must return on failure, and the code it must leave.
struct ErrorCase {
    const char* what;
    // One signature for calls that return BOOL, a handle or a DWORD. An unsigned result widens
    // without a sign, so the failure of BASS_GetConfig is written 0xFFFFFFFF in the table; -1
    // would not match.
    std::function<std::int64_t()> call;
    std::int64_t failure;
    int code;
};

// Runs each row from a known good state, so the code read afterwards can only come from the row's
// own call. The rows share one library and run in order, so a row must not change what later rows
// rely on.
void CheckErrorCases(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10); // a success in between clears the code
        // Without a cleared code the row would prove nothing. A failed ASSERT leaves only this
        // function; the test that called it goes on.
        ASSERT_EQ(BASS_ErrorGetCode(), BASS_OK);
        EXPECT_EQ(c.call(), c.failure);
        // Must directly follow the call, as another library call in between would replace the
        // code.
        EXPECT_EQ(BASS_ErrorGetCode(), c.code);
    }
}

// Handles 1 and 2 do not exist either, yet the expected code is BASS_ERROR_INIT: the closed
// library is noticed before the handle is looked up. The Init and option rows have codes of their
// own, as those calls are allowed before Init.
TEST_F(BassApi, EveryCallBeforeInitFails) {
    Source source(Quiet);
    CheckErrorCases({
        {"Free", [] { return BASS_Free(); }, 0, BASS_ERROR_INIT},
        {"GetInfo",
         [] {
             BASS_INFO info{};
             return BASS_GetInfo(&info);
         },
         0, BASS_ERROR_INIT},
        {"StreamCreate", [&] { return BASS_StreamCreate(44100, 2, 0, Source::Proc, &source); }, 0,
         BASS_ERROR_INIT},
        {"StreamFree", [] { return BASS_StreamFree(1); }, 0, BASS_ERROR_INIT},
        {"ChannelPlay", [] { return BASS_ChannelPlay(1, BASS_FALSE); }, 0, BASS_ERROR_INIT},
        {"ChannelSetFX", [] { return BASS_ChannelSetFX(1, 0, 0); }, 0, BASS_ERROR_INIT},
        {"ChannelRemoveFX", [] { return BASS_ChannelRemoveFX(1, 2); }, 0, BASS_ERROR_INIT},
        {"Init device 2", [] { return BASS_Init(2, 44100, 0, nullptr, nullptr); }, 0,
         BASS_ERROR_DEVICE},
        {"Init device 0", [] { return BASS_Init(0, 44100, 0, nullptr, nullptr); }, 0,
         BASS_ERROR_DEVICE},
        {"Init device -2", [] { return BASS_Init(-2, 44100, 0, nullptr, nullptr); }, 0,
         BASS_ERROR_DEVICE},
        {"Init rate 0", [] { return BASS_Init(-1, 0, 0, nullptr, nullptr); }, 0, BASS_ERROR_PARAM},
        {"SetConfig option 2", [] { return BASS_SetConfig(2, 10); }, 0, BASS_ERROR_OPTION},
        {"GetConfig option 2", [] { return BASS_GetConfig(2); }, 0xFFFFFFFF, BASS_ERROR_OPTION},
    });
}

TEST_F(BassApi, EveryBadArgumentFailsWithItsCode) {
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    Source source(Quiet);
    // Has to stay below source: locals are destroyed in reverse order, so the library closes
    // before the object its callback uses is gone, also when an ASSERT leaves the test early.
    basstest::FreeLibraryAtScopeEnd freeFirst;
    // Prepares one handle of each wrong kind for the table: stale is a freed stream, staleFx a
    // removed effect, and otherFx a live effect that belongs to another stream. The live stream
    // and liveFx are paired with them, so that just one argument is wrong in a row.
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    const HSTREAM other = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    const HSTREAM stale = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    ASSERT_NE(stream, 0u);
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(BASS_StreamFree(stale));
    const HFX otherFx = BASS_ChannelSetFX(other, 0, 0);
    const HFX staleFx = BASS_ChannelSetFX(stream, 1, 0);
    ASSERT_NE(otherFx, 0u);
    ASSERT_TRUE(BASS_ChannelRemoveFX(stream, staleFx));
    const HFX liveFx = BASS_ChannelSetFX(stream, 0, 0);
    ASSERT_NE(liveFx, 0u);

    // A refused call must also leave things as they were: the rows pass liveFx to BASS_StreamFree
    // and to a stale stream, and the end of the test still removes it from its own stream.
    CheckErrorCases({
        {"second Init", [] { return BASS_Init(-1, 44100, 0, nullptr, nullptr); }, 0,
         BASS_ERROR_ALREADY},
        {"StreamCreate 0 channels",
         [&] { return BASS_StreamCreate(44100, 0, 0, Source::Proc, &source); }, 0,
         BASS_ERROR_PARAM},
        {"StreamCreate 3 channels",
         [&] { return BASS_StreamCreate(44100, 3, 0, Source::Proc, &source); }, 0,
         BASS_ERROR_PARAM},
        {"StreamCreate rate 0", [&] { return BASS_StreamCreate(0, 2, 0, Source::Proc, &source); },
         0, BASS_ERROR_PARAM},
        {"StreamCreate flags 4",
         [&] { return BASS_StreamCreate(44100, 2, 4, Source::Proc, &source); }, 0,
         BASS_ERROR_PARAM},
        {"StreamCreate no proc", [] { return BASS_StreamCreate(44100, 2, 0, nullptr, nullptr); }, 0,
         BASS_ERROR_PARAM},
        {"GetInfo null", [] { return BASS_GetInfo(nullptr); }, 0, BASS_ERROR_PARAM},
        {"StreamFree 0", [] { return BASS_StreamFree(0); }, 0, BASS_ERROR_HANDLE},
        {"StreamFree stale", [&] { return BASS_StreamFree(stale); }, 0, BASS_ERROR_HANDLE},
        {"StreamFree effect handle", [&] { return BASS_StreamFree(liveFx); }, 0, BASS_ERROR_HANDLE},
        {"ChannelPlay 0", [] { return BASS_ChannelPlay(0, BASS_FALSE); }, 0, BASS_ERROR_HANDLE},
        {"ChannelPlay stale", [&] { return BASS_ChannelPlay(stale, BASS_TRUE); }, 0,
         BASS_ERROR_HANDLE},
        {"SetFX stream 0", [] { return BASS_ChannelSetFX(0, 0, 0); }, 0, BASS_ERROR_HANDLE},
        {"SetFX stale stream", [&] { return BASS_ChannelSetFX(stale, 0, 0); }, 0,
         BASS_ERROR_HANDLE},
        {"SetFX type 9", [&] { return BASS_ChannelSetFX(stream, 9, 0); }, 0, BASS_ERROR_FXTYPE},
        {"SetFX type -1", [&] { return BASS_ChannelSetFX(stream, 0xFFFFFFFF, 0); }, 0,
         BASS_ERROR_FXTYPE},
        {"SetFX type without an effect", [&] { return BASS_ChannelSetFX(stream, 4, 0); }, 0,
         BASS_ERROR_FXTYPE},
        {"RemoveFX 0", [&] { return BASS_ChannelRemoveFX(stream, 0); }, 0, BASS_ERROR_HANDLE},
        {"RemoveFX stale effect", [&] { return BASS_ChannelRemoveFX(stream, staleFx); }, 0,
         BASS_ERROR_HANDLE},
        {"RemoveFX other stream's effect", [&] { return BASS_ChannelRemoveFX(stream, otherFx); }, 0,
         BASS_ERROR_HANDLE},
        {"RemoveFX stale stream", [&] { return BASS_ChannelRemoveFX(stale, liveFx); }, 0,
         BASS_ERROR_HANDLE},
    });

    // The codes are per thread: a failure elsewhere leaves this thread's code alone.
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    int otherThreadCode = -1;
    // Joined at once, so otherThreadCode can be read without a lock. The play just before has set
    // this thread's code to BASS_OK, which the failing option 7 on the other thread must not
    // disturb.
    std::thread([&] {
        BASS_SetConfig(7, 1);
        otherThreadCode = BASS_ErrorGetCode();
    }).join();
    EXPECT_EQ(otherThreadCode, BASS_ERROR_OPTION);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);

    // The good handles still work after all that.
    EXPECT_TRUE(BASS_ChannelRemoveFX(stream, liveFx));
    EXPECT_TRUE(BASS_StreamFree(stream));
    EXPECT_TRUE(BASS_Free());
}

// A failed open must leave the library closed, not half open, and must not spoil the next try. The
// second half goes as far as running callbacks, because a successful Init alone would not show
// that sound flows.
TEST_F(BassApi, InitWithoutAWorkingDriverFailsAndALaterInitWorks) {
    setenv("SDL_AUDIODRIVER", "klavetta_no_such_driver", 1);
    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), BASS_FALSE);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DRIVER);
    BASS_INFO info{};
    EXPECT_EQ(BASS_GetInfo(&info), BASS_FALSE); // nothing is left half open
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);

    basstest::UseDummyDriver();
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), BASS_TRUE);
    Source source(Quiet);
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    EXPECT_TRUE(source.waitForMoreCalls(2));
}

TEST_F(BassApi, SecondInitAfterFreePlaysAgainAndHandlesStayUnique) {
    // Lives outside the loop, so handles must differ across both rounds and between streams and
    // effects: 2 rounds of 3 streams with 3 effects each make 24 different values.
    std::set<DWORD> handles;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(BASS_Init(-1, 44100, BASS_DEVICE_LATENCY, nullptr, nullptr), BASS_TRUE);
        BASS_INFO info{};
        ASSERT_TRUE(BASS_GetInfo(&info));
        EXPECT_EQ(info.initflags, BASS_DEVICE_LATENCY);
        EXPECT_EQ(info.dsver, 9u);
        EXPECT_GT(info.freq, 0u);
        Source source(Quiet);
        basstest::FreeLibraryAtScopeEnd freeFirst;
        for (int i = 0; i < 3; ++i) {
            const HSTREAM stream = BASS_StreamCreate(info.freq, 2, 0, Source::Proc, &source);
            ASSERT_NE(stream, 0u);
            EXPECT_TRUE(handles.insert(stream).second);
            // Type 0 appears twice, so two effects of one type on the same stream must get
            // separate handles.
            for (DWORD type : {0u, 1u, 0u}) {
                const HFX fx = BASS_ChannelSetFX(stream, type, 0);
                ASSERT_NE(fx, 0u);
                EXPECT_TRUE(handles.insert(fx).second);
            }
            ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
        }
        // The three streams share one source, so the six calls are counted over all of them
        // together.
        EXPECT_TRUE(source.waitForMoreCalls(6));
        ASSERT_EQ(BASS_Free(), BASS_TRUE); // frees the streams still playing
    }
}

TEST_F(BassApi, ANewBufferLengthAppliesToStreamsCreatedAfterwards) {
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    // A frame is two 16-bit channels, 4 bytes. At 44100 Hz, 100 ms is 4410 frames or 17640 bytes,
    // and 300 ms is 52920. Dividing before the last multiplication keeps the result a whole number
    // of frames.
    auto ringBytes = [&](int ms) { return static_cast<DWORD>(ms * info.freq / 1000 * 4); };

    Source early(Quiet), late(Quiet);
    basstest::FreeLibraryAtScopeEnd freeFirst;
    BASS_SetConfig(BASS_CONFIG_BUFFER, 100);
    const HSTREAM first = BASS_StreamCreate(info.freq, 2, 0, Source::Proc, &early);
    // Changed after the first stream is created but before it plays, so the test shows that the
    // ring's length is fixed at creation and not at play.
    BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
    const HSTREAM second = BASS_StreamCreate(info.freq, 2, 0, Source::Proc, &late);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_BUFFER), 300u);
    ASSERT_TRUE(BASS_ChannelPlay(first, BASS_FALSE));
    // Checked with no wait: the fill has to happen inside BASS_ChannelPlay.
    EXPECT_FALSE(early.callLengths().empty()) << "playing began before the ring was filled";
    ASSERT_TRUE(BASS_ChannelPlay(second, BASS_FALSE));
    ASSERT_TRUE(early.waitForMoreCalls(5));

    // Playing starts by filling the whole ring; later calls only top it up.
    const std::vector<DWORD> earlyCalls = early.callLengths();
    EXPECT_EQ(earlyCalls.front(), ringBytes(100));
    for (std::size_t i = 1; i < earlyCalls.size(); ++i) EXPECT_LT(earlyCalls[i], ringBytes(100));
    EXPECT_EQ(late.callLengths().front(), ringBytes(300));
}

// Effects come and go while the update thread runs the chain (TSan watches the two).
TEST_F(BassApi, ChainChangesWhilePlaying) {
    // The shortest settings allowed, for the most update passes. The period must come first: under
    // the fixture's 10 ms a buffer of 6 would be raised to 11.
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 5);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 6);
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    Source source(Quiet);
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &source);
    ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
    std::vector<HFX> attached;
    // Two attaches, then one removal, so the list is never empty when the remainder is taken and
    // grows by one every three steps: 200 attached and 100 removed leave 100 for the loop at the
    // end.
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 2) {
            ASSERT_TRUE(BASS_ChannelRemoveFX(stream, attached[i % attached.size()]));
            // Same index as in the removal above, because the size has not changed yet. At i = 5
            // three effects are attached and 5 % 3 = 2 drops the last one.
            attached.erase(attached.begin() + i % attached.size());
        } else {
            // Alternates types 0 and 1, with priorities from -2 to 2, so new effects do not all go
            // to the same place in the chain.
            const HFX fx = BASS_ChannelSetFX(stream, i % 2, i % 5 - 2);
            ASSERT_NE(fx, 0u);
            attached.push_back(fx);
        }
        if (i % 50 == 0) {
            ASSERT_TRUE(source.waitForMoreCalls(1));
        }
    }
    for (HFX fx : attached) EXPECT_TRUE(BASS_ChannelRemoveFX(stream, fx));
    EXPECT_TRUE(source.waitForMoreCalls(2));
}

// A stream freed while the update thread keeps calling the others: its proc is not called
// once BASS_StreamFree has returned.
struct FreedSource {
    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user) {
        auto& self = *static_cast<FreedSource*>(user);
        // The flag is set only after BASS_StreamFree has returned, so a call that was still
        // running during the free is not counted against it.
        if (self.freed.load()) self.callsAfterFree.fetch_add(1);
        self.calls.fetch_add(1);
        std::memset(buffer, 0, length);
        return length;
    }
    // Atomic because the library's update thread runs Proc while the test thread reads and writes
    // these fields.
    std::atomic<bool> freed{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterFree{0};
};

TEST_F(BassApi, NoCallbackAfterStreamFreeReturns) {
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 5);
    BASS_SetConfig(BASS_CONFIG_BUFFER, 6);
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    // Plays throughout, so its calls show that the update thread is still running after a victim's
    // stream has gone.
    Source witness(Quiet);
    // Held by pointer so that a victim's address, which the library has as user data, stays put
    // when the vector grows. The victims outlive the library, so a late call would be counted and
    // not touch freed memory.
    std::vector<std::unique_ptr<FreedSource>> victims;
    basstest::FreeLibraryAtScopeEnd freeFirst;
    const HSTREAM witnessStream = BASS_StreamCreate(44100, 2, 0, Source::Proc, &witness);
    ASSERT_TRUE(BASS_ChannelPlay(witnessStream, BASS_FALSE));
    for (int round = 0; round < 40; ++round) {
        FreedSource& victim = *victims.emplace_back(std::make_unique<FreedSource>());
        const HSTREAM stream = BASS_StreamCreate(44100, 2, 0, FreedSource::Proc, &victim);
        ASSERT_TRUE(BASS_ChannelPlay(stream, BASS_FALSE));
        ASSERT_TRUE(BASS_ChannelSetFX(stream, 0, 0));
        // Free at a different point of the update cycle each round.
        for (int i = 0; i < round % 4; ++i) ASSERT_TRUE(witness.waitForMoreCalls(1));
        ASSERT_TRUE(BASS_StreamFree(stream));
        victim.freed.store(true);
        ASSERT_TRUE(witness.waitForMoreCalls(2)); // the update thread has run on
        EXPECT_EQ(victim.callsAfterFree.load(), 0) << "round " << round;
        // Guards the check above: a victim that was never called at all would pass it too.
        EXPECT_GE(victim.calls.load(), 1);
    }
}

} // namespace
