// A key played by a screen reader, through the accessibility bus, on a private server's null
// sink and heard on its monitor; and a line the log gains while the program plays, heard by
// the reader as it is written.
#include "accessibility_bus.h"
#include "program_on_server.h"

#include <gtest/gtest.h>

#include <iostream>

namespace server {
namespace {

using listening::Channel;

TEST(AccessibilityOnServer, AKeyPressedThroughTheBusSoundsItsNoteAndTheLogSaysWhereItPlays) {
    std::string why;
    const auto display = e2e::VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << "Xvfb cannot start, so there is no window to read: " << why;
    const Route& route = kRoutes[0]; // any route plays a press alike: its timing is not heard
    const auto server = SoundServer::Start(route.kind, 2, &why);
    if (!server) GTEST_SKIP() << why;
    const auto bus = e2e::AccessibilityBus::Start(*display, &why);
    if (!bus) GTEST_SKIP() << "no accessibility bus to play the window through: " << why;
    const e2e::TempDir dir("accessibility-on-server");

    // Listening before the program starts: it learns of the listener as it comes on the bus.
    const std::string moved = std::string("output: ") + route.driver + ", Null-Output-2, 44100 Hz";
    auto watch = bus->WatchText("text:Log", "Null-Output-2", 120s, &why);
    ASSERT_TRUE(watch) << why;
    const auto file = dir.path() / "monitor.raw";
    auto recorder = Recorder::Start(*server, server->sinks()[0], file, &why);
    ASSERT_TRUE(recorder) << why;
    auto program = ProgramOnServer::Start(*display, *server, route.driver, dir.path(), &why, {},
                                          bus->programEnv());
    ASSERT_TRUE(program) << why;
    ASSERT_TRUE(program->WaitForLog("output: ", 20s)) << program->ErrorOutput();

    ASSERT_TRUE(bus->Press(program->pid(), "push button:La A", &why)) << why;
    // The press lets go by itself: the note has ended once 300 ms of silence follow it.
    const auto ended = [&] {
        const auto c = listening::LoadCapture(file.string());
        if (!c) return false;
        const auto spans =
            listening::SoundSegments(Channel(c->left), 0, c->frames(), e2e::Frames(100));
        return !spans.empty() && c->frames() - spans.back().end >= e2e::Frames(300);
    };
    ASSERT_TRUE(e2e::WaitForCondition(ended, 10s, 20ms)) << "the note never ended";
    const auto capture = recorder->Stop();
    ASSERT_TRUE(capture);
    const Channel left(capture->left);

    const auto spans = listening::SoundSegments(left, 0, capture->frames(), e2e::Frames(100));
    ASSERT_EQ(spans.size(), 1u) << "one press, one note";
    const auto fade = listening::FitLinearFade(
        listening::HalfCyclePeaks(left, spans[0].begin, spans[0].end), 7000);
    ASSERT_TRUE(fade) << "the note did not fade out";
    const auto heldTo = static_cast<std::size_t>(fade->fullFrame);
    ASSERT_GT(heldTo, spans[0].begin + e2e::Frames(40));
    const double pitch = listening::FrequencyHz(left, spans[0].begin + e2e::Frames(20), heldTo);
    const double peak =
        listening::MedianLevel(listening::HalfCyclePeaks(left, spans[0].begin, heldTo));
    const double heldMs = (heldTo - spans[0].begin) * 1000.0 / e2e::kRateHz;
    const double fadeFrames = fade->silentFrame - fade->fullFrame;
    std::cout << "[ measured ] La pressed through the bus: " << pitch << " Hz, peak " << peak
              << ", held " << heldMs << " ms, fade " << fadeFrames << " frames" << std::endl;
    EXPECT_NEAR(pitch, 880.0, 2.0);
    EXPECT_NEAR(peak, 7000, 120); // a server at 48 kHz resamples twice
    // A short note, as a click plays: held, then let go as a mouse lets go. Its length is the
    // program's to keep; it can come out longer on a busy machine, never shorter.
    EXPECT_GE(heldMs, 150);
    EXPECT_NEAR(fadeFrames, 4000, 200);

    // The output changed in the sound settings: the log's new line reaches the reader.
    ASSERT_EQ(server->Tool({"pactl", "set-default-sink", server->sinks()[1]}).exitCode, 0);
    const auto inserted = watch->Wait(30s, &why);
    ASSERT_TRUE(inserted) << why;
    ASSERT_FALSE(inserted->empty());
    // Qt hands the reader the new paragraph with the break before it.
    std::string last = inserted->back();
    for (const std::string lineBreak : {"\xE2\x80\xA9" /* U+2029 */, "\n"})
        if (last.rfind(lineBreak, 0) == 0) last.erase(0, lineBreak.size());
    EXPECT_EQ(last, moved);
    EXPECT_EQ(program->Terminate(), 0) << program->ErrorOutput();
}

} // namespace
} // namespace server
