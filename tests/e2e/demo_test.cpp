// The demo that `make run` records where no display answers: scripts/run.sh, finding no
// display, must leave a WAV in which the phrase can be heard and a PNG of the window with
// the effects switched on.
#include "played.h"

#include <QImage>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace e2e {
namespace {

// The key (0..12) whose pitch is the block's strongest spectral peak, or -1 when the block
// is quiet or the peak lies between keys.
int DominantKey(Channel x, std::size_t from, std::size_t frames) {
    if (listening::Peak(x, from, from + frames) < 1000) return -1;
    const auto peaks = listening::SpectralPeaksHz(x, from, frames, 450, 1150, 1);
    if (peaks.empty()) return -1;
    // A block that holds the end of one note and the start of the next can put its peak
    // between two keys: it names neither.
    const double semitones = 12 * std::log2(peaks[0] / 440.0) - 3;
    if (std::abs(semitones - std::round(semitones)) > 0.25) return -1;
    return static_cast<int>(std::lround(semitones));
}

// Ink (darkness below the background) inside a square of the screenshot.
double DarkPixels(const QImage& image, int left, int top, int size) {
    double dark = 0;
    for (int y = top; y < top + size; ++y)
        for (int x = left; x < left + size; ++x) dark += qGray(image.pixel(x, y)) < 100;
    return dark;
}

RunResult RunDemo(const std::filesystem::path& dir) {
    return e2e::Run({"bash", KLAVETTA_RUN_SCRIPT, KLAVETTA_BUILD_DIR},
                    {{"KLAVETTA_DEMO_DIR", dir.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                    120s);
}

TEST(Demo, RecordsThePhraseAsWavAndTheWindowAsPng) {
    std::string why;
    if (!VirtualDisplay::Start(&why))
        GTEST_SKIP() << "Xvfb cannot start, so no demo can be recorded: " << why;
    TempDir temp("demo");
    // A folder that does not exist yet: the demo makes it.
    const auto dir = temp.path() / "made" / "by the demo";
    const RunResult run = RunDemo(dir);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto wav = dir / "klavetta-demo.wav";
    const auto png = dir / "klavetta-demo.png";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".raw") << "the raw capture was left beside the WAV";
    EXPECT_NE(run.out.find(wav.string()), std::string::npos) << "the WAV's path is not printed:\n"
                                                             << run.out;
    EXPECT_NE(run.out.find(png.string()), std::string::npos) << "the PNG's path is not printed:\n"
                                                             << run.out;
    EXPECT_NE(run.out.find("aplay"), std::string::npos) << "how to play it is not printed:\n"
                                                        << run.out;

    const auto sound = listening::LoadWav(wav.string(), &why);
    ASSERT_TRUE(sound) << why;
    Report("demo WAV: " + std::to_string(sound->frames() / kRateHz) + " s");
    ASSERT_GT(sound->frames(), std::size_t{8 * kRateHz});

    // The first phrase, without effects: Do Mi Sol Do, back down to Do.
    const auto start = listening::FirstNonZero(sound->left, 0, sound->frames());
    ASSERT_TRUE(start);
    std::vector<int> heard;
    int previous = -1;
    constexpr std::size_t kBlock = 2048;
    for (std::size_t b = *start; b + kBlock < *start + Frames(2700); b += kBlock / 2) {
        // A key counts once two blocks in a row name it: a note of 0.22 s spans eight, while
        // the block across the change from one note to the next can land on the key between.
        const int key = DominantKey(sound->left, b, kBlock);
        if (key >= 0 && key == previous && (heard.empty() || heard.back() != key))
            heard.push_back(key);
        previous = key;
    }
    std::string keys;
    for (int k : heard) keys += std::to_string(k) + " ";
    Report("demo phrase, keys heard: " + keys);
    EXPECT_EQ(heard, (std::vector<int>{0, 4, 7, 12, 7, 4, 0}));

    // Without effects the phrase ends in silence before it is played again; with Echo on,
    // the repeats fill the pause of 1.6 s that follows the second phrase.
    const auto parts = listening::SoundSegments(sound->left, *start, sound->frames(), Frames(300));
    ASSERT_GE(parts.size(), 2u) << "no pause after the phrase without effects";
    const double echoedMs = (parts[1].end - parts[1].begin) * 1000.0 / kRateHz;
    Report("demo: first stretch of sound " +
           std::to_string((parts[0].end - parts[0].begin) * 1000 / kRateHz) +
           " ms, the second (with Echo and then Reverb) " + std::to_string(std::lround(echoedMs)) +
           " ms");
    EXPECT_GT(echoedMs, 5000.0) << "the pause after the phrase with Echo fell silent";

    const QImage shot(QString::fromStdString(png.string()));
    ASSERT_FALSE(shot.isNull()) << "no PNG";
    EXPECT_EQ(shot.width(), kWindowWidthPx);
    EXPECT_EQ(shot.height(), kWindowHeightPx);
    // The check marks of Echo and Reverb are drawn; Chorus, left alone, has none.
    const auto mark = [&](int code) {
        const Point p = EffectBox(code);
        return DarkPixels(shot, p.x - 6, p.y - 6, 12);
    };
    Report("dark pixels in the check boxes: Chorus " + std::to_string(std::lround(mark(0))) +
           ", Echo " + std::to_string(std::lround(mark(3))) + ", Reverb " +
           std::to_string(std::lround(mark(6))));
    EXPECT_GT(mark(3), mark(0) + 8);
    EXPECT_GT(mark(6), mark(0) + 8);
}

// A folder that cannot be made stops the demo before it records, with one clear line.
TEST(Demo, StopsAtOnceWhenItsFolderCannotBeMade) {
    TempDir temp("demo-folder");
    const auto file = temp.path() / "a-file";
    std::ofstream(file) << "not a folder\n";
    const auto dir = file / "demo";
    const RunResult run = RunDemo(dir);
    Report("demo into " + dir.string() + ": exit " + std::to_string(run.exitCode) + ", [" +
           run.err + "]");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "demo: cannot create the output folder " + dir.string() + ": Not a directory\n");
    EXPECT_EQ(run.out.find("Recording"), std::string::npos) << run.out;
}

// When the WAV cannot be written at the end, the recording is kept as the raw capture and
// the demo says where it is.
TEST(Demo, KeepsTheRecordingWhenTheWavCannotBeWritten) {
    std::string why;
    if (!VirtualDisplay::Start(&why)) GTEST_SKIP() << "Xvfb cannot start: " << why;
    TempDir dir("demo-keep");
    std::filesystem::create_directory(dir.path() / "klavetta-demo.wav"); // in the WAV's way
    // A recording kept by an earlier run, which this one must not overwrite.
    const auto earlier = dir.path() / "klavetta-demo-earlier.raw";
    std::ofstream(earlier, std::ios::binary) << std::string(400, '\x11');
    const RunResult run = RunDemo(dir.path());
    Report("demo with its WAV's path taken: exit " + std::to_string(run.exitCode) + ", [" +
           run.err + "]");
    EXPECT_NE(run.exitCode, 0);
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(run.err, kept, std::regex("the recording is kept, raw: (\\S+)")))
        << run.err;
    const std::filesystem::path raw = kept[1].str();
    EXPECT_EQ(raw.parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::file_size(earlier), 400u) << "an earlier recording was overwritten";
    const auto capture = LoadCapture(raw.string());
    ASSERT_TRUE(capture) << "the recording was thrown away";
    EXPECT_GT(capture->frames(), std::size_t{8 * kRateHz});
    const auto start = listening::FirstNonZero(capture->left, 0, capture->frames());
    ASSERT_TRUE(start) << "the kept recording is silent";
    EXPECT_EQ(DominantKey(capture->left, *start + 256, 2048), 0) << "it does not begin with Do";
}

} // namespace
} // namespace e2e
