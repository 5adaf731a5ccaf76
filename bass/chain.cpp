#include "chain.h"

#include <algorithm>
#include <cmath>

namespace bass {

EffectChain::EffectChain(int channels, std::size_t maxFrames)
    : channels_(channels), scratch_(maxFrames * static_cast<std::size_t>(channels)) {}

void EffectChain::insert(std::uint32_t handle, int priority, std::unique_ptr<fx::Effect> effect) {
    // After every entry of equal or higher priority.
    auto at = std::find_if(entries_.begin(), entries_.end(),
                           [priority](const Entry& e) { return e.priority < priority; });
    entries_.insert(at, Entry{handle, priority, std::move(effect)});
}

std::unique_ptr<fx::Effect> EffectChain::remove(std::uint32_t handle) {
    auto at = std::find_if(entries_.begin(), entries_.end(),
                           [handle](const Entry& e) { return e.handle == handle; });
    if (at == entries_.end()) return nullptr;
    std::unique_ptr<fx::Effect> effect = std::move(at->effect);
    entries_.erase(at);
    return effect;
}

void EffectChain::reset() noexcept {
    for (Entry& e : entries_) e.effect->reset();
}

void EffectChain::process(std::int16_t* interleaved, std::size_t frames) noexcept {
    if (entries_.empty() || frames == 0) return;
    const std::size_t count =
        std::min(frames * static_cast<std::size_t>(channels_), scratch_.size());
    constexpr float kToFloat = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < count; ++i) scratch_[i] = interleaved[i] * kToFloat;
    const int blockFrames = static_cast<int>(count / static_cast<std::size_t>(channels_));
    for (Entry& e : entries_) e.effect->process(scratch_.data(), blockFrames);
    for (std::size_t i = 0; i < count; ++i) {
        // Clamp before converting, so that a huge, infinite or NaN value cannot overflow lrint.
        float scaled = scratch_[i] * 32768.0f;
        if (std::isnan(scaled)) scaled = 0.0f;
        scaled = std::clamp(scaled, -32768.0f, 32767.0f);
        interleaved[i] = static_cast<std::int16_t>(std::lrint(scaled));
    }
}

} // namespace bass
