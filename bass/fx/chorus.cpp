/*
 * Hands the chorus settings, the sample rate and the channel count to core_.
 */
#include "chorus.h"

namespace fx {

void Chorus::prepare(double sampleRate, int channels) {
    core_.prepare(SettingsFrom(params_), sampleRate, channels);
}

} // namespace fx
