#include "chain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bass {

namespace {

// Half a 16-bit step: output below it no longer changes what the stream plays.
constexpr float kSilence = 0.5f / 32768.0f;
// A tail counts as over after this long below kSilence (longer than any first reflection).
constexpr double kQuietMs = 50.0;

} // namespace

EffectChain::EffectChain(double sampleRate, int channels, std::size_t maxFrames)
    : sampleRate_(sampleRate), channels_(channels),
      fadeFrames_(std::max(1, static_cast<int>(std::lround(kFadeMs * 1e-3 * sampleRate)))),
      maxWaitFrames_(std::max<std::int64_t>(1, std::llround(kMaxWaitMs * 1e-3 * sampleRate))),
      fadeGain_(static_cast<std::size_t>(fadeFrames_) + 1),
      scratch_(maxFrames * static_cast<std::size_t>(channels)),
      dry_(maxFrames * static_cast<std::size_t>(channels)) {
    // Raised cosine: no corner at either end, so the fade itself adds nothing high.
    for (int i = 0; i <= fadeFrames_; ++i) {
        fadeGain_[static_cast<std::size_t>(i)] = static_cast<float>(
            0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / fadeFrames_));
    }
}

bool EffectChain::empty() const {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return e.phase == Phase::Done; });
}

void EffectChain::insert(std::uint32_t handle, int priority, std::unique_ptr<fx::Effect> effect) {
    Spare spare = spareForInsert();
    insert(handle, priority, std::move(effect), spare);
}

EffectChain::Spare EffectChain::spareForInsert() const {
    Spare spare;
    if (entries_.size() == entries_.capacity()) spare.entries.reserve(entries_.size() * 2 + 4);
    return spare;
}

void EffectChain::insert(std::uint32_t handle, int priority, std::unique_ptr<fx::Effect> effect,
                         Spare& spare) noexcept {
    if (entries_.size() == entries_.capacity()) {
        // The spare storage was made for this: moving the entries into it allocates nothing.
        for (Entry& e : entries_) spare.entries.push_back(std::move(e));
        entries_.swap(spare.entries);
    }
    Entry entry{handle, priority, std::move(effect)};
    if (running_) {
        entry.phase = Phase::Starting;
        entry.fade = -1;
    }
    entry.tailFrames = std::llround(std::max(entry.effect->tailSeconds(), 0.0) * sampleRate_);
    // After every entry of equal or higher priority.
    auto at = std::find_if(entries_.begin(), entries_.end(),
                           [priority](const Entry& e) { return e.priority < priority; });
    entries_.insert(at, std::move(entry));
}

bool EffectChain::remove(std::uint32_t handle) noexcept {
    if (handle == 0) return false;
    auto at = std::find_if(entries_.begin(), entries_.end(),
                           [handle](const Entry& e) { return e.handle == handle; });
    if (at == entries_.end()) return false;
    Entry& e = *at;
    e.handle = 0;
    if (!running_ || (e.phase == Phase::Starting && e.fade <= 0)) {
        e.phase = Phase::Done; // never heard
    } else if (e.phase == Phase::Starting) {
        e.phase = Phase::FadingOut; // back down from where the fade got to
    } else {
        e.phase = e.tailFrames > 0 ? Phase::Releasing : Phase::FadingOut;
        e.fade = fadeFrames_;
    }
    return true;
}

std::vector<std::unique_ptr<fx::Effect>> EffectChain::collect() noexcept {
    std::vector<std::unique_ptr<fx::Effect>> done;
    try {
        done.reserve(entries_.size());
    } catch (...) {
        return done;
    }
    collect(done);
    return done;
}

void EffectChain::collect(std::vector<std::unique_ptr<fx::Effect>>& into) noexcept {
    for (Entry& e : entries_) {
        if (e.phase == Phase::Done && into.size() < into.capacity()) {
            into.push_back(std::move(e.effect));
            e.handle = 0;
        }
    }
    // Only those handed back go; the rest wait for the next call.
    std::erase_if(entries_, [](const Entry& e) { return e.phase == Phase::Done && !e.effect; });
}

void EffectChain::reset() noexcept {
    for (Entry& e : entries_) {
        e.effect->reset();
        e.phase = e.handle != 0 ? Phase::On : Phase::Done;
    }
    running_ = false;
}

void EffectChain::process(std::int16_t* interleaved, std::size_t frames) noexcept {
    if (frames == 0) return;
    running_ = true; // from now on a new effect fades in
    if (empty()) return;
    const std::size_t count =
        std::min(frames * static_cast<std::size_t>(channels_), scratch_.size());
    constexpr float kToFloat = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < count; ++i) scratch_[i] = interleaved[i] * kToFloat;
    const int blockFrames = static_cast<int>(count / static_cast<std::size_t>(channels_));
    for (Entry& e : entries_) run(e, scratch_.data(), blockFrames);
    for (std::size_t i = 0; i < count; ++i) {
        // Clamp before converting, so that a huge, infinite or NaN value cannot overflow lrint.
        float scaled = scratch_[i] * 32768.0f;
        if (std::isnan(scaled)) scaled = 0.0f;
        scaled = std::clamp(scaled, -32768.0f, 32767.0f);
        interleaved[i] = static_cast<std::int16_t>(std::lrint(scaled));
    }
}

void EffectChain::run(Entry& e, float* io, int frames) noexcept {
    if (e.phase == Phase::On) {
        e.effect->process(io, frames); // the common case, in place
        return;
    }
    for (int done = 0; done < frames;) {
        done += runSegment(e, io + static_cast<std::ptrdiff_t>(done) * channels_, frames - done);
    }
}

// Runs the frames of one phase (or up to the point where the input the effect needs changes)
// and returns how many it consumed. The effect sees one block split into segments, which
// gives the same output as one call.
int EffectChain::runSegment(Entry& e, float* io, int frames) noexcept {
    const int ch = channels_;
    float* dry = dry_.data();
    const float* gain = fadeGain_.data();
    fx::Effect& effect = *e.effect;
    auto keepDry = [&](int n) { std::copy_n(io, static_cast<std::ptrdiff_t>(n) * ch, dry); };
    // io = dry + w (io - dry) with w from the table, fade stepping by step each frame.
    auto crossfade = [&](int from, int n, int step) {
        for (int f = from; f < from + n; ++f) {
            e.fade += step;
            const float w = gain[e.fade];
            for (int c = 0; c < ch; ++c) {
                const int i = f * ch + c;
                io[i] = dry[i] + w * (io[i] - dry[i]);
            }
        }
    };

    switch (e.phase) {
    case Phase::On:
        effect.process(io, frames);
        return frames;
    case Phase::Done:
        return frames;
    case Phase::Starting: {
        // out = (1 - w) dry + effect(r dry): r rises from the attach, w from the effect's
        // first output, both along the fade table.
        keepDry(frames);
        for (int f = 0; f < frames; ++f) {
            e.inFade = std::min(e.inFade + 1, fadeFrames_);
            const float r = gain[e.inFade];
            for (int c = 0; c < ch; ++c) io[f * ch + c] = r * dry[f * ch + c];
        }
        effect.process(io, frames);
        for (int f = 0; f < frames; ++f) {
            float* out = io + f * ch;
            const float* in = dry + f * ch;
            if (e.fade < 0) {
                auto zero = [](float v) { return v == 0.0f; };
                const bool silent = std::all_of(out, out + ch, zero);
                // On a silent stream there is nothing to wait for: the fade begins after a
                // crossfade's length of silence in and out, so that a note played then
                // meets the effect already on.
                e.quietFrames = silent && std::all_of(in, in + ch, zero) ? e.quietFrames + 1 : 0;
                if (silent && ++e.frames < maxWaitFrames_ && e.quietFrames < fadeFrames_) {
                    std::copy_n(in, ch, out); // not heard yet
                    continue;
                }
                e.fade = 0;
            }
            e.fade = std::min(e.fade + 1, fadeFrames_);
            const float d = 1.0f - gain[e.fade];
            for (int c = 0; c < ch; ++c) out[c] += d * in[c];
        }
        if (e.fade == fadeFrames_) e.phase = Phase::On;
        return frames;
    }
    case Phase::FadingOut: {
        const int n = std::min(frames, e.fade);
        keepDry(n);
        effect.process(io, n);
        crossfade(0, n, -1);
        if (e.fade == 0) e.phase = Phase::Done;
        return n;
    }
    case Phase::Releasing: {
        // out = (1 - m) dry + effect(m dry), m falling: the input fades out of the effect
        // while what it holds keeps sounding.
        const int n = std::min(frames, e.fade);
        keepDry(n);
        for (int f = 0; f < n; ++f) {
            const float m = gain[e.fade - 1 - f];
            for (int c = 0; c < ch; ++c) io[f * ch + c] = m * dry[f * ch + c];
        }
        effect.process(io, n);
        for (int f = 0; f < n; ++f) {
            const float m = gain[e.fade - 1 - f];
            for (int c = 0; c < ch; ++c) io[f * ch + c] += (1.0f - m) * dry[f * ch + c];
        }
        e.fade -= n;
        if (e.fade == 0) {
            e.phase = Phase::Ringing;
            e.frames = 0;
            e.quietFrames = 0;
        }
        return n;
    }
    case Phase::Ringing: {
        const int n = static_cast<int>(std::min<std::int64_t>(frames, e.tailFrames - e.frames));
        keepDry(n);
        std::fill_n(io, static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
        effect.process(io, n);
        for (int f = 0; f < n; ++f) {
            bool quiet = true;
            for (int c = 0; c < ch; ++c) {
                quiet = quiet && std::fabs(io[f * ch + c]) < kSilence;
                io[f * ch + c] += dry[f * ch + c];
            }
            e.quietFrames = quiet ? e.quietFrames + 1 : 0;
        }
        e.frames += n;
        if (e.quietFrames >= std::llround(kQuietMs * 1e-3 * sampleRate_)) {
            e.phase = Phase::Done;
        } else if (e.frames >= e.tailFrames) {
            e.phase = Phase::Closing;
            e.fade = fadeFrames_;
        }
        return n;
    }
    case Phase::Closing: {
        const int n = std::min(frames, e.fade);
        keepDry(n);
        std::fill_n(io, static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
        effect.process(io, n);
        for (int f = 0; f < n; ++f) {
            const float w = gain[--e.fade];
            for (int c = 0; c < ch; ++c) io[f * ch + c] = dry[f * ch + c] + w * io[f * ch + c];
        }
        if (e.fade == 0) e.phase = Phase::Done;
        return n;
    }
    }
    return frames;
}

} // namespace bass
