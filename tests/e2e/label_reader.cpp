/*
 * Finds the number by drawing rather than by recognising characters. ReadBufferLabel cuts the
 * label's row out of the screenshot, InkOf turns it into ink strengths with a bounding box, and
 * Mismatch lays that ink on Drawn(n) for the candidates of about the same width. The lowest
 * mismatch wins and the next lowest is kept beside it. The drawings stay in a static map, so later
 * calls in the same process skip the drawing and do just the comparing.
 */
#include "label_reader.h"

#include "layout.h"

#include <QFont>
#include <QFontDatabase>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace e2e {

namespace {

// The label's row inside the window, 4 px around it; the area reaches to the buffer box's
// right edge, clear of "Taille :" on the left.
constexpr int kAreaMarginPx = 4;
// The label's rectangle is relative to the buffer box, so both offsets are added to reach window
// pixels. Left plus width comes to the box's left plus its width less 8, because the label's own
// offset cancels out.
constexpr int kAreaLeft = layout::kBufferBox.leftPx + layout::kBufferLabel.leftPx - kAreaMarginPx;
constexpr int kAreaTop = layout::kBufferBox.topPx + layout::kBufferLabel.topPx - kAreaMarginPx;
constexpr int kAreaWidth = layout::kBufferBox.widthPx - layout::kBufferLabel.leftPx - kAreaMarginPx;
constexpr int kAreaHeight = layout::kBufferLabel.heightPx + 2 * kAreaMarginPx;
// Decides just which pixels stretch the bounding box. Fainter edge pixels keep their strength and
// still count in Mismatch.
constexpr double kInkThreshold = 0.25;
// An upper limit that is itself accepted: exactly 0.2 passes, anything above is refused.
constexpr double kAcceptedMismatch = 0.2;

// Strengths lie row by row, so pixel (x, y) is v[y * width + x]. The right and bottom edges are
// inclusive, and at() gives 0 outside the image so that shifted comparisons may run over its
// borders.
struct Ink {
    int width = 0;
    int height = 0;
    std::vector<double> v;                          // 0 = background, 1 = full text colour
    int left = 0, top = 0, right = -1, bottom = -1; // bounding box of the ink
    double at(int x, int y) const {
        return x < 0 || y < 0 || x >= width || y >= height ? 0.0 : v[y * width + x];
    }
};

Ink InkOf(const QImage& image) {
    Ink ink;
    ink.width = image.width();
    ink.height = image.height();
    ink.v.resize(static_cast<std::size_t>(ink.width * ink.height));
    // The background is the lightest grey of the area.
    int background = 0;
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x)
            background = std::max(background, qGray(image.pixel(x, y)));
    // A wholly black or empty image would otherwise divide by zero below.
    if (background == 0) background = 1;
    // The box starts inside out (left = width, right = -1), so the first inked pixel sets all four
    // sides. Without ink it stays that way, which is what HasInk tests.
    ink.left = ink.width;
    ink.top = ink.height;
    for (int y = 0; y < ink.height; ++y) {
        for (int x = 0; x < ink.width; ++x) {
            // Strength is the darkening relative to the background, which makes black on white
            // comparable with the window's own colours. With a background of 200, grey 50 gives
            // 0.75 and widens the box, while grey 160 gives 0.2 and does not.
            const double v =
                std::clamp((background - qGray(image.pixel(x, y))) / double(background), 0.0, 1.0);
            ink.v[y * ink.width + x] = v;
            if (v > kInkThreshold) {
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
        }
    }
    return ink;
}

bool HasInk(const Ink& ink) {
    return ink.right >= ink.left && ink.bottom >= ink.top;
}

QFont LabelFont() {
    // A static, so the font file is registered once per process, however many labels are drawn.
    static const QString family = [] {
        // The same font file as the window's, loaded the same way.
        const int id =
            QFontDatabase::addApplicationFont(QString::fromLatin1(layout::kWindowFontFile));
        const QStringList families =
            id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QString() : families.first();
    }();
    QFont font =
        family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(family);
    font.setPixelSize(layout::kWindowFontPixelSize);
    font.setBold(true);
    return font;
}

Ink Drawn(int value) {
    // The text's exact place does not matter, since Mismatch aligns the bounding boxes. It must
    // just fit in the image, hence the extra 20 px of width.
    QImage image(kAreaWidth + 20, kAreaHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(LabelFont());
    painter.setPen(Qt::black);
    painter.drawText(QPoint(4, kAreaHeight - 6), QStringLiteral("%1 ms").arg(value));
    painter.end();
    return InkOf(image);
}

// Share of ink that differs when the two bounding boxes are laid on each other, with the
// best shift of up to one pixel each way.
double Mismatch(const Ink& a, const Ink& b) {
    double best = 1;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            // Adding ox and oy to a point of a gives the matching point of b: with a.left = 4,
            // b.left = 7 and dx = 0, column 4 of a meets column 7 of b. The loops start one pixel
            // before a's box and run past the larger box, so ink moved by the shift is still
            // counted.
            const int ox = b.left - a.left + dx;
            const int oy = b.top - a.top + dy;
            double diff = 0, total = 0;
            const int w = std::max(a.right - a.left, b.right - b.left) + 3;
            const int h = std::max(a.bottom - a.top, b.bottom - b.top) + 3;
            for (int y = a.top - 1; y < a.top + h; ++y) {
                for (int x = a.left - 1; x < a.left + w; ++x) {
                    const double va = a.at(x, y);
                    const double vb = b.at(x + ox, y + oy);
                    diff += std::fabs(va - vb);
                    total += va + vb;
                }
            }
            // Identical ink gives 0 and ink that nowhere overlaps gives 1. The sum of both inks is
            // the divisor, so long and short labels share one scale.
            if (total > 0) best = std::min(best, diff / total);
        }
    }
    return best;
}

} // namespace

std::optional<LabelReading> ReadBufferLabel(const QImage& window, std::string* why) {
    // A null image has width 0 and ends here too. QImage::copy would fill whatever lies outside
    // the screenshot with zero pixels, which would read as dark ink.
    if (window.width() < kAreaLeft + kAreaWidth || window.height() < kAreaTop + kAreaHeight) {
        *why = "the screenshot is smaller than the window";
        return std::nullopt;
    }
    const Ink shown = InkOf(window.copy(kAreaLeft, kAreaTop, kAreaWidth, kAreaHeight));
    if (!HasInk(shown)) {
        *why = "the label area holds no text";
        return std::nullopt;
    }
    const int shownWidth = shown.right - shown.left;
    static std::map<int, Ink> drawn;
    LabelReading reading;
    for (int value = 1; value <= 5000; ++value) {
        auto it = drawn.find(value);
        if (it == drawn.end()) it = drawn.emplace(value, Drawn(value)).first;
        const Ink& candidate = it->second;
        // A cheap filter before the costly comparison. If no candidate passes it, the mismatch
        // keeps its initial 1 and the reading is refused below.
        if (std::abs((candidate.right - candidate.left) - shownWidth) > 2) continue;
        const double m = Mismatch(shown, candidate);
        // Mismatches of 0.4, 0.1 and 0.3 in turn leave 0.1 as the best and 0.3 as the runner-up:
        // 0.4 is first pushed down by 0.1, then replaced by 0.3. On a tie the smaller n stays.
        if (m < reading.mismatch) {
            reading.runnerUpMismatch = reading.mismatch;
            reading.mismatch = m;
            reading.value = value;
        } else if (m < reading.runnerUpMismatch) {
            reading.runnerUpMismatch = m;
        }
    }
    if (reading.mismatch > kAcceptedMismatch) {
        *why = "no \"<n> ms\" matches the label (best " + std::to_string(reading.value) +
               " with mismatch " + std::to_string(reading.mismatch) + ")";
        return std::nullopt;
    }
    return reading;
}

} // namespace e2e
