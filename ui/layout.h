// Where every control of the fixed window stands, in pixels at 96 dpi: the window builds
// itself from these, and the end-to-end harness aims its clicks and reads its screenshots
// by them. Places inside a group box are relative to the box. No Qt: anything may read it.
#pragma once

namespace layout {

struct Rect {
    int leftPx;
    int topPx;
    int widthPx;
    int heightPx;
    constexpr int centreXPx() const { return leftPx + widthPx / 2; }
    constexpr int centreYPx() const { return topPx + heightPx / 2; }
    constexpr int bottomPx() const { return topPx + heightPx; }
};

// The window font's file; the system sans when it does not load. Bold text is emboldened
// from it: the bold file beside it draws at regular weight at this size.
inline constexpr const char* kWindowFontFile = "/usr/share/wine/fonts/tahoma.ttf";
// 8 points at 96 dots per inch.
inline constexpr int kWindowFontPixelSize = 11;

inline constexpr int kClientWidthPx = 553;
inline constexpr int kClientHeightPx = 345;

inline constexpr Rect kLog{16, 16, 521, 105};

// The buffer box, with its caption, the length label and the two buttons inside it.
inline constexpr Rect kBufferBox{16, 127, 185, 81};
inline constexpr Rect kBufferCaption{16, 24, 31, 13};
inline constexpr Rect kBufferLabel{77, 24, 34, 13};
inline constexpr Rect kMinusButton{22, 43, 59, 25};
inline constexpr Rect kPlusButton{87, 43, 59, 25};

// The effect box and its check boxes by tag: three columns of three, filled from the top.
inline constexpr Rect kEffectBox{216, 127, 321, 81};
inline constexpr int kEffectColumnLeftPx[3] = {16, 120, 216};
inline constexpr int kEffectRowTopPx[3] = {24, 40, 56};
inline constexpr int kEffectCheckWidthPx = 97;
inline constexpr int kEffectCheckHeightPx = 17;
constexpr Rect EffectCheck(int tag) {
    return {kEffectColumnLeftPx[tag / 3], kEffectRowTopPx[tag % 3], kEffectCheckWidthPx,
            kEffectCheckHeightPx};
}

// Key t stands at 16 + 40 t, one pixel under its right neighbour; sharps are shorter.
inline constexpr int kKeyLeftPx = 16;
inline constexpr int kKeyPitchPx = 40;
inline constexpr int kKeyTopPx = 223;
inline constexpr int kKeyWidthPx = 41;
inline constexpr int kNaturalKeyHeightPx = 106;
inline constexpr int kSharpKeyHeightPx = 66;
constexpr Rect Key(int tag, bool sharp) {
    return {kKeyLeftPx + kKeyPitchPx * tag, kKeyTopPx, kKeyWidthPx,
            sharp ? kSharpKeyHeightPx : kNaturalKeyHeightPx};
}

} // namespace layout
