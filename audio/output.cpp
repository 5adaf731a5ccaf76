#include "output.h"

#include "output_internal.h"

#include "format_line.h"
#include "output_rate.h"
#include "synth.h"
#include "window_port.h"

#include <cstdio>
#include <cstdlib>

HSTREAM StreamHandle = 0;
std::int32_t BufferLength = 0;
BASS_INFO DeviceInfo = {};
const char16_t* EffectsFlag = u"disabled";
int OutputDevice = -1;
bool (*EndingOnSignal)() = nullptr;

namespace {

constexpr DWORD kRequiredVersion = 0x0204; // high word of BASS_GetVersion
constexpr DWORD kUpdatePeriodMs = 10;
constexpr DWORD kInitialRateHz = 44100;
constexpr DWORD kBufferMarginMs = 10; // over the device minimum
constexpr DWORD kFirstEffectsVersion = 8;

// Health as last reported, so that each line speaks of what happened since.
DWORD reportedUnderruns = 0;
bool reportedLost = false;

std::u16string FromUtf8(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        char32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more) c &= 0x3F >> more;
        for (; more > 0 && (*p & 0xC0) == 0x80; --more) c = (c << 6) | (*p++ & 0x3F);
        if (more > 0 || c > 0x10FFFF) c = 0xFFFD;
        if (c >= 0x10000) {
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

void WriteUtf8(std::FILE* out, const std::u16string& text) {
    std::string utf8;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            utf8 += char(c);
        } else if (c < 0x800) {
            utf8 += char(0xC0 | (c >> 6));
            utf8 += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += char(0xE0 | (c >> 12));
            utf8 += char(0x80 | ((c >> 6) & 0x3F));
            utf8 += char(0x80 | (c & 0x3F));
        } else {
            utf8 += char(0xF0 | (c >> 18));
            utf8 += char(0x80 | ((c >> 12) & 0x3F));
            utf8 += char(0x80 | ((c >> 6) & 0x3F));
            utf8 += char(0x80 | (c & 0x3F));
        }
    }
    std::fprintf(out, "%s\n", utf8.c_str());
    std::fflush(out);
}

} // namespace

void PublishOutputRate() {
    if (DeviceInfo.freq == 0) DeviceInfo.freq = kInitialRateHz;
    SetOutputRate(DeviceInfo.freq);
}

void ShowBufferLength() {
    SetBufferLabelCaption(FormatLine(u"%d ms", {BufferLength}));
}

void StartOutput() {
    SetFirstKeyCaption(u"Do3\r\nC");
    if ((BASS_GetVersion() >> 16) != kRequiredVersion) {
        AddLogLine(u"An incorrect version of BASS.DLL was loaded");
        return;
    }
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, kUpdatePeriodMs);
    if (!BASS_Init(OutputDevice, kInitialRateHz, BASS_DEVICE_LATENCY, nullptr, nullptr))
        AbortOnAudioError(u"Can't initialize device");
    BuildSineTable();

    AddLogLine(FormatLine(u"BASS_GetInfo..."));
    BASS_GetInfo(&DeviceInfo);

    AddLogLine(FormatLine(u"BASS_SetConfig..."));
    BASS_SetConfig(BASS_CONFIG_BUFFER, DeviceInfo.minbuf + kBufferMarginMs);
    BufferLength = static_cast<std::int32_t>(BASS_GetConfig(BASS_CONFIG_BUFFER));
    ShowBufferLength();

    PublishOutputRate();

    AddLogLine(FormatLine(u"BASS_StreamCreate..."));
    CreateStream();

    AddLogLine(FormatLine(u"device minbuf: %d ms", {std::int32_t(DeviceInfo.minbuf)}));
    AddLogLine(FormatLine(u"device latency: %d ms", {std::int32_t(DeviceInfo.latency)}));

    EffectsFlag = DeviceInfo.dsver < kFirstEffectsVersion ? u"disabled" : u"enabled";
    AddLogLine(
        FormatLine(u"ds version: %d (effects %s)", {std::int32_t(DeviceInfo.dsver), EffectsFlag}));
    if (DeviceInfo.dsver >= kFirstEffectsVersion)
        AddLogLine(FormatLine(u"%d ms buffer\r", {BufferLength}));

    AddLogLine(FormatLine(u"BASS_ChannelPlay..."));
    BASS_ChannelPlay(StreamHandle, BASS_FALSE);

    AddLogLine(FormatLine(u"Application started.\r"));
    AddLogLine(u"----------");

    BASS_DEVICEINFO device{};
    if (BASS_GetDeviceInfo(BASS_DEVICE_CURRENT, &device)) {
        AddLogLine(
            FormatLine(u"output: %s, %s, %d Hz", {FromUtf8(device.driver), FromUtf8(device.name),
                                                  std::int32_t(DeviceInfo.freq)}));
    }
    BASS_OUTPUTSTATE state{};
    reportedUnderruns = BASS_GetOutputState(&state) ? state.underruns : 0;
    reportedLost = false;
}

void ReportOutputHealth() {
    BASS_OUTPUTSTATE state{};
    if (!BASS_GetOutputState(&state)) return;
    if (state.underruns != reportedUnderruns) {
        AddLogLine(FormatLine(u"underrun: %d in the last second",
                              {std::int32_t(state.underruns - reportedUnderruns)}));
        reportedUnderruns = state.underruns;
    }
    if (state.lost && !reportedLost) {
        AddLogLine(FormatLine(u"output lost: %s", {FromUtf8(state.reason)}));
        reportedLost = true;
    } else if (!state.lost && reportedLost) {
        AddLogLine(u"output back");
        reportedLost = false;
    }
}

void StopOutput() {
    BASS_Free();
}

void CreateStream() {
    StreamHandle = BASS_StreamCreate(DeviceInfo.freq, 2, 0, &RenderStream, nullptr);
}

void AbortOnAudioError(const std::u16string& message) {
    if (EndingOnSignal && EndingOnSignal()) {
        BASS_Free();
        std::_Exit(0);
    }
    const std::u16string line =
        FormatLine(u"Error(%d): %s", {std::int32_t(BASS_ErrorGetCode()), message});
    AddLogLine(line);
    WriteUtf8(stderr, line);
    if (const char* reason = BASS_ErrorGetReason(); reason && *reason)
        std::fprintf(stderr, "klavetta: the audio driver says: %s\n", reason);
    BASS_Free();
    std::_Exit(1);
}
