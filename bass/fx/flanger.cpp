/*
 * Turns the flanger's parameters into in-range settings and prepares the shared delay with them.
 */
#include "flanger.h"

namespace fx {

void Flanger::prepare(double sampleRate, int channels) {
    core_.prepare(SettingsFrom(params_), sampleRate, channels);
}

} // namespace fx
