/*
 * Keeps the output rate behind a replaceable source function. OutputRate calls the installed
 * source; the default, PublishedRate, returns what SetOutputRate last stored, so a stored rate
 * goes unseen while another source is installed.
 */
#include "output_rate.h"

#include <atomic>

namespace {
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<OutputRateSource>::is_always_lock_free);

std::atomic<std::uint32_t> publishedRateHz{44100};

std::uint32_t PublishedRate() noexcept {
    return publishedRateHz.load(std::memory_order_acquire);
}

std::atomic<OutputRateSource> rateSource{&PublishedRate};
} // namespace

void SetOutputRate(std::uint32_t rateHz) noexcept {
    publishedRateHz.store(rateHz, std::memory_order_release);
}

std::uint32_t OutputRate() noexcept {
    return rateSource.load(std::memory_order_acquire)();
}

void SetOutputRateSource(OutputRateSource source) noexcept {
    // Null becomes PublishedRate, so OutputRate always has a function to call.
    rateSource.store(source ? source : &PublishedRate, std::memory_order_release);
}
