// Reads the buffer length that the bold label "<n> ms" shows in a screenshot of the
// window, by comparing its ink with "<n> ms" drawn in the window's font for every n.
// Needs a QGuiApplication (any platform, e.g. offscreen).
#pragma once

#include <QImage>

#include <optional>
#include <string>

namespace e2e {

struct LabelReading {
    int value = 0;
    double mismatch = 1; // share of ink that differs from the drawn text (0 = identical)
    double runnerUpMismatch = 1;
};

// The best-matching n from 1 to 5000 ms; nullopt (with the reason) when the label area
// holds no ink or nothing matches well.
std::optional<LabelReading> ReadBufferLabel(const QImage& window, std::string* why);

} // namespace e2e
