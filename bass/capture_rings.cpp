// The rings both recording clients record into (capture_rings.h).
#include "capture_rings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bass {
namespace {

// A block may come shorter than asked (a server splits what it holds), so the stamps get
// room for blocks of a quarter of it.
constexpr std::size_t kStampsPerBlock = 4;

} // namespace

CaptureRings::CaptureRings(const CaptureRequest& request)
    : rateHz_(request.rateHz),
      frames_(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::lround(request.ringSeconds * request.rateHz)))),
      stamps_(frames_.capacityFrames() * kStampsPerBlock /
                  static_cast<std::size_t>(std::max(1, request.blockFrames)) +
              64) {}

std::size_t CaptureRings::read(std::int16_t* out, std::size_t maxFrames) {
    return frames_.read(out, maxFrames);
}

std::size_t CaptureRings::readStamps(CaptureStamp* out, std::size_t max) {
    return stamps_.pop(out, max);
}

std::uint64_t CaptureRings::droppedFrames() const {
    return dropped_.load(std::memory_order_relaxed);
}

bool CaptureRings::lost(std::string* reason) const {
    if (!lost_.load(std::memory_order_acquire)) return false;
    if (reason) *reason = lostReason_;
    return true;
}

void CaptureRings::record(const std::int16_t* frames, std::size_t count) noexcept {
    const std::size_t written = frames_.write(frames, count);
    if (written < count) dropped_.fetch_add(count - written, std::memory_order_relaxed);
    recordedFrames_ += count;
}

void CaptureRings::stamp(std::int64_t arrivedNs) noexcept {
    if (recordedFrames_ == stampedFrames_) return;
    // A stamp that finds no room is left out: the next one's count still covers its frames.
    if (stamps_.push(CaptureStamp{recordedFrames_, arrivedNs})) stampedFrames_ = recordedFrames_;
}

void CaptureRings::markLost(const char* why) noexcept {
    if (lost_.load(std::memory_order_relaxed)) return;
    std::snprintf(lostReason_, sizeof lostReason_, "%s", why);
    lost_.store(true, std::memory_order_release);
}

bool CaptureRings::takeInput(const std::vector<InputListing>& inputs, const std::string& name,
                             std::string* reason) {
    auto input = std::find_if(inputs.begin(), inputs.end(),
                              [&](const InputListing& i) { return i.id == name; });
    if (input == inputs.end())
        input = std::find_if(inputs.begin(), inputs.end(),
                             [&](const InputListing& i) { return i.name == name; });
    if (input == inputs.end()) {
        *reason = "no input is named \"" + name + "\" (klavetta --list-inputs shows the names)";
        return false;
    }
    source_ = input->id;
    isMonitor_ = input->isMonitor;
    return true;
}

} // namespace bass
