// The tests' ears: one reader of what SDL's disk driver captured, and every measurement the
// tests make of sound (pitch, levels, tones, fades, decays, gaps), on 16-bit or float
// samples alike. Every measurement works on one channel and on frame indices, so the disk
// driver's pace (97 to 103 % of real time) does not enter any figure. Ranges are
// [from, to) and are clipped to the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace listening {

// The disk driver's file: 16-bit stereo little-endian frames at 44100 Hz.
inline constexpr int kCaptureRateHz = 44100;
inline constexpr int kCaptureBytesPerFrame = 4;

// One channel of samples at a rate, read where they lie (frame i is data[i * stride]); the
// samples must outlive the view. Levels are in the samples' own units: 16-bit samples have
// full scale 32768, float and double samples full scale 1.
class Channel {
public:
    Channel() = default;
    Channel(std::span<const std::int16_t> samples, double rateHz = kCaptureRateHz);
    Channel(const std::vector<std::int16_t>& samples, double rateHz = kCaptureRateHz)
        : Channel(std::span<const std::int16_t>(samples), rateHz) {}
    Channel(std::span<const float> samples, double rateHz);
    Channel(std::span<const double> samples, double rateHz);

    // Channel `channel` of `channels` interleaved ones; a partial last frame is left out.
    static Channel Interleaved(std::span<const std::int16_t> samples, int channels, int channel,
                               double rateHz = kCaptureRateHz);
    static Channel Interleaved(std::span<const float> samples, int channels, int channel,
                               double rateHz);

    std::size_t size() const { return frames_; }
    double rateHz() const { return rateHz_; }
    double fullScale() const { return i16_ ? 32768.0 : 1.0; }
    double operator[](std::size_t frame) const {
        const std::size_t i = frame * stride_;
        if (i16_) return i16_[i];
        return f32_ ? static_cast<double>(f32_[i]) : f64_[i];
    }

private:
    template <class Sample>
    static Channel interleaved(std::span<const Sample> samples, int channels, int channel,
                               double rateHz);

    const std::int16_t* i16_ = nullptr;
    const float* f32_ = nullptr;
    const double* f64_ = nullptr;
    std::size_t frames_ = 0;
    std::size_t stride_ = 1;
    double rateHz_ = kCaptureRateHz;
};

// ---- Reading captures --------------------------------------------------------------------

struct Capture {
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
    std::size_t frames() const { return left.size(); }
};

// The whole raw file; nullopt when it cannot be read. A partial last frame is dropped.
std::optional<Capture> LoadCapture(const std::string& path);
// A WAV file of 16-bit stereo PCM at 44100 Hz with the plain 44-byte header; nullopt, with
// the reason in *why, for anything else.
std::optional<Capture> LoadWav(const std::string& path, std::string* why);

// ---- Silence and levels ------------------------------------------------------------------

std::optional<std::size_t> FirstNonZero(Channel x, std::size_t from, std::size_t to);
std::optional<std::size_t> LastNonZero(Channel x, std::size_t from, std::size_t to);
// The longest run of consecutive zero samples inside the range.
std::size_t LongestZeroRun(Channel x, std::size_t from, std::size_t to);
// Number of frames where the two channels differ.
std::size_t CountDifferences(Channel a, Channel b, std::size_t from, std::size_t to);

// The largest magnitude in the range, and the root mean square (0 for an empty range).
double Peak(Channel x, std::size_t from, std::size_t to);
double Rms(Channel x, std::size_t from, std::size_t to);
// 20 log10 of a gain, floored at -600 dB for 0.
double ToDb(double gain);

// The stretches of sound in the range: each begins at a non-zero sample and ends after
// the last non-zero sample before a run of at least minGapFrames zeros (or the range end).
struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<Segment> SoundSegments(Channel x, std::size_t from, std::size_t to,
                                   std::size_t minGapFrames);
// From the first sample whose magnitude reaches threshold to the last; nullopt when none does.
std::optional<Segment> SpanAbove(Channel x, double threshold);

// What a listener counts as a break in a held tone: steps between neighbouring samples
// larger than maxStep (jumps), and runs of at least minGapFrames zeros (gaps).
struct Breaks {
    std::size_t jumps = 0;
    std::size_t gaps = 0;
    std::size_t total() const { return jumps + gaps; }
};
Breaks CountBreaks(Channel x, std::size_t from, std::size_t to, double maxStep,
                   std::size_t minGapFrames);

// RMS of consecutive blocks of blockFrames, in dB relative to full scale; a silent block
// gives -200.
std::vector<double> BlockLevelsDb(Channel x, std::size_t from, std::size_t to,
                                  std::size_t blockFrames);

// ---- Pitch and tones ---------------------------------------------------------------------

// Rising zero crossings (a negative sample followed by one at or above zero).
std::size_t RisingCrossings(Channel x, std::size_t from, std::size_t to);
// Pitch from the rising zero crossings (linearly interpolated) of a steady tone; 0 when
// fewer than two crossings lie in the range.
double FrequencyHz(Channel x, std::size_t from, std::size_t to);

// Amplitude of the hz component over the range, by projection on a sine and a cosine.
double ToneAmplitude(Channel x, double hz, std::size_t from, std::size_t to);

// Least-squares amplitudes of sinusoids at the given frequencies over one block. With
// ramps, each amplitude may change linearly across the block (as in a fade) and the
// amplitude at the block's middle is returned; without, the amplitudes are taken as
// steady, and a fading tone leaks into its neighbours' figures.
std::vector<double> ToneAmplitudes(Channel x, std::size_t from, std::size_t frames,
                                   const std::vector<double>& frequenciesHz, bool ramps = false);

// Power in the range that lies off DC and the harmonics of hz (aliases, noise), relative to
// the power of the fundamental, in dB. The range must hold a whole number of periods of hz,
// so that each harmonic falls on one bin.
double OffHarmonicDb(Channel x, double hz, std::size_t from, std::size_t to);

// The strongest local maxima of a Hann-windowed spectrum between minHz and maxHz, scanned
// in 0.25 Hz steps, strongest first.
std::vector<double> SpectralPeaksHz(Channel x, std::size_t from, std::size_t frames, double minHz,
                                    double maxHz, std::size_t count);

// ---- Envelopes, fades and modulation -----------------------------------------------------

// The largest magnitude of each half cycle between two zero crossings, at its frame: the
// envelope of a tone, sampled twice per period.
struct EnvelopePoint {
    double frame = 0;
    double level = 0;
};
std::vector<EnvelopePoint> HalfCyclePeaks(Channel x, std::size_t from, std::size_t to);
// The median level of the envelope points (0 when there are none).
double MedianLevel(const std::vector<EnvelopePoint>& envelope);

// A straight line fitted through the envelope points whose level lies between 10 % and
// 90 % of fullLevel. fullFrame is where the line meets fullLevel, silentFrame where it
// meets 0; worstResidual is the largest distance of a fitted point from the line.
struct LinearFade {
    double fullFrame = 0;
    double silentFrame = 0;
    double worstResidual = 0;
    std::size_t points = 0;
};
std::optional<LinearFade> FitLinearFade(const std::vector<EnvelopePoint>& envelope,
                                        double fullLevel);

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

// Mean period in seconds of a slowly varying curve (a delay over time, say) from its upward
// crossings of the middle of its swing, and the time of the first such crossing.
struct Cycle {
    double periodS = 0.0;
    double firstUpS = 0.0;
    int crossings = 0;
};
Cycle MeasureCycle(const std::vector<double>& timeS, const std::vector<double>& value);

// ---- Decay -------------------------------------------------------------------------------

// Reverberation time from block levels: the line fitted through the blocks after the
// loudest one, from 5 dB to 35 dB below it, extrapolated to 60 dB.
struct Decay {
    double rt60Seconds = 0;
    std::size_t loudestBlock = 0;
    double loudestDb = 0;
    double worstResidualDb = 0;
};
std::optional<Decay> FitDecay(const std::vector<double>& levelsDb, std::size_t blockFrames,
                              double rateHz = kCaptureRateHz);

// The channel through an eighth-order Butterworth high-pass at edgeHz (48 dB an octave), in
// double precision: what a switch or a break adds above a tone.
std::vector<double> HighPass(Channel x, double edgeHz);

// RT60 in seconds of a stereo impulse response in the octave band round bandHz (steep
// eighth-order edges), from the Schroeder integral between -5 and -25 dB; 0 when the
// response does not fall that far.
double OctaveBandRt60S(Channel left, Channel right, double bandHz);

} // namespace listening
