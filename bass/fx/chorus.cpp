#include "chorus.h"

namespace fx {

void Chorus::prepare(double sampleRate, int channels) {
    core_.prepare(SettingsFrom(params_, 20.0f), sampleRate, channels);
}

} // namespace fx
