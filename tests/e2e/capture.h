// Reading and measuring a capture of the program's output: 16-bit stereo little-endian
// frames at 44100 Hz, as SDL's disk driver writes them. Every measurement works on one
// channel and on frame indices, so the driver's pace (97 to 103 % of real time) does not
// enter any figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace e2e {

inline constexpr int kRateHz = 44100;
inline constexpr int kBytesPerFrame = 4;

struct Capture {
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
    std::size_t frames() const { return left.size(); }
};

// The whole file; nullopt when it cannot be read. A partial last frame is dropped.
std::optional<Capture> LoadCapture(const std::string& path);

using Channel = std::span<const std::int16_t>;

// Frames are indices into the channel; ranges are [from, to), clipped to the channel.
std::optional<std::size_t> FirstNonZero(Channel x, std::size_t from, std::size_t to);
std::optional<std::size_t> LastNonZero(Channel x, std::size_t from, std::size_t to);
// The longest run of consecutive zero samples inside the range.
std::size_t LongestZeroRun(Channel x, std::size_t from, std::size_t to);
int PeakAbs(Channel x, std::size_t from, std::size_t to);
// Number of frames where the two channels differ.
std::size_t CountDifferences(Channel a, Channel b, std::size_t from, std::size_t to);

// The stretches of sound in the range: each begins at a non-zero sample and ends after
// the last non-zero sample before a run of at least minGapFrames zeros (or the range end).
struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<Segment> SoundSegments(Channel x, std::size_t from, std::size_t to,
                                   std::size_t minGapFrames);

// Pitch from the rising zero crossings (linearly interpolated) of a steady tone; 0 when
// fewer than two crossings lie in the range.
double FrequencyHz(Channel x, std::size_t from, std::size_t to);

// The largest magnitude of each half cycle between two zero crossings, at its frame: the
// envelope of a tone, sampled twice per period.
struct Peak {
    double frame = 0;
    double level = 0;
};
std::vector<Peak> HalfCyclePeaks(Channel x, std::size_t from, std::size_t to);

// The median level of the envelope points in the range (0 when there are none).
double MedianLevel(const std::vector<Peak>& envelope);

// A straight line fitted through the envelope points whose level lies between 10 % and
// 90 % of fullLevel. fullFrame is where the line meets fullLevel, silentFrame where it
// meets 0; worstResidual is the largest distance of a fitted point from the line.
struct LinearFade {
    double fullFrame = 0;
    double silentFrame = 0;
    double worstResidual = 0;
    std::size_t points = 0;
};
std::optional<LinearFade> FitLinearFade(const std::vector<Peak>& envelope, double fullLevel);

// Least-squares amplitudes of sinusoids at the given frequencies over one block. With
// ramps, each amplitude may change linearly across the block (as in a fade) and the
// amplitude at the block's middle is returned; without, the amplitudes are taken as
// steady, and a fading tone leaks into its neighbours' figures.
std::vector<double> ToneAmplitudes(Channel x, std::size_t from, std::size_t frames,
                                   const std::vector<double>& frequenciesHz, bool ramps = false);

// The strongest local maxima of a Hann-windowed spectrum between minHz and maxHz, scanned
// in 0.25 Hz steps, strongest first.
std::vector<double> SpectralPeaksHz(Channel x, std::size_t from, std::size_t frames, double minHz,
                                    double maxHz, std::size_t count);

// RMS of consecutive blocks of blockFrames, in dB relative to full scale (32768);
// a silent block gives -200.
std::vector<double> BlockLevelsDb(Channel x, std::size_t from, std::size_t to,
                                  std::size_t blockFrames);

// Reverberation time from block levels: the line fitted through the blocks after the
// loudest one, from 5 dB to 35 dB below it, extrapolated to 60 dB.
struct Decay {
    double rt60Seconds = 0;
    std::size_t loudestBlock = 0;
    double loudestDb = 0;
    double worstResidualDb = 0;
};
std::optional<Decay> FitDecay(const std::vector<double>& levelsDb, std::size_t blockFrames);

// An amplitude modulation measured on the half-cycle envelope of a tone: its rate from the
// envelope's rising crossings of its mid level, its lowest and highest points, and how far
// (RMS, as a fraction of the highest point) the envelope lies from the best 0-to-peak
// triangle of that rate.
struct Modulation {
    double rateHz = 0;
    double lowest = 0;
    double highest = 0;
    double triangleError = 1;
};
std::optional<Modulation> MeasureModulation(Channel x, std::size_t from, std::size_t to);

} // namespace e2e
