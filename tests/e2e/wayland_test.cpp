// The window on a Wayland compositor (weston, headless), and what happens when the
// compositor goes.
#include "capture.h"
#include "session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// Starts a headless weston in a private runtime directory, then the program as its client with the
// audio going to a raw file, and kills weston once that file shows playback under way. The program
// must then end by itself within 20 s with exit status 1, print a line naming the lost display,
// and leave a capture of whole frames. Where weston cannot run the test is skipped; a program that
// does not start or play is a failure.
TEST(Wayland, LosingTheCompositorEndsTheProgramWithOurLineAndTheOutputReleased) {
    TempDir dir("wayland");
    // A runtime directory has to be open to its owner alone, so the mode is replaced with 0700
    // rather than added to.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const std::string socket = "klavetta-wayland-" + std::to_string(::getpid());
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", dir.path().string()}};
    const pid_t westonPid =
        StartProcess({"weston", "--backend=headless-backend.so", "--socket=" + socket,
                      "--idle-time=0", "--width=800", "--height=600"},
                     env, dir.path() / "weston.log");
    if (westonPid < 0) GTEST_SKIP() << "weston could not be started (is it installed?)";
    Process weston(westonPid, false);
    if (!WaitForCondition([&] { return std::filesystem::exists(dir.path() / socket); }, 10s, 20ms))
        GTEST_SKIP() << "weston made no socket: " << ReadText(dir.path() / "weston.log");

    const auto capture = dir.path() / "capture.raw";
    const auto log = dir.path() / "klavetta.log";
    const pid_t pid = StartProcess({BuiltPrograms().klavetta},
                                   {{"XDG_RUNTIME_DIR", dir.path().string()},
                                    {"WAYLAND_DISPLAY", socket},
                                    {"QT_QPA_PLATFORM", "wayland"},
                                    {"DISPLAY", ""},
                                    {"SDL_AUDIODRIVER", "disk"},
                                    {"SDL_DISKAUDIOFILE", capture.string()}},
                                   log);
    ASSERT_GT(pid, 0);
    Process program(pid, false);
    // The window is up and the output plays once the capture grows.
    ASSERT_TRUE(WaitForCondition(
        [&] {
            std::error_code error;
            // Until the program opens its output there is no file; the error_code form makes that
            // "not yet", where the other form would throw.
            const auto size = std::filesystem::file_size(capture, error);
            return !error && size > Frames(300) * kBytesPerFrame;
        },
        20s, 20ms))
        << ReadText(log);
    // The capture stays on disk after an early exit, so this shows that the end seen below comes
    // after the kill.
    ASSERT_TRUE(program.Alive()) << ReadText(log);

    weston.Kill();
    ASSERT_TRUE(program.WaitForEnd(20s)) << "the program goes on without its compositor";
    const std::string output = ReadText(log);
    EXPECT_EQ(ExitCodeOf(program.status()), 1) << output;
    EXPECT_NE(output.find("klavetta: lost the connection to the display " + socket),
              std::string::npos)
        << output;
    // The output was released: what was captured is whole frames.
    EXPECT_EQ(std::filesystem::file_size(capture) % kBytesPerFrame, 0u);
}

} // namespace
} // namespace e2e
