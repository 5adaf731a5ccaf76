#include "output.h"

#include "output_internal.h"

#include "format_line.h"
#include "output_rate.h"
#include "playing_defaults.h"
#include "synth.h"
#include "window_port.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

HSTREAM StreamHandle = 0;
std::int32_t BufferLength = 0;
BASS_INFO DeviceInfo = {};
const char16_t* EffectsFlag = u"disabled";
int OutputDevice = -1;
std::int32_t StartBufferMs = 0;
bool (*EndingOnSignal)() = nullptr;

namespace {

constexpr DWORD kRequiredVersion = 0x0204; // high word of BASS_GetVersion
constexpr DWORD kFirstEffectsVersion = 8;
constexpr std::size_t kUntakenErrorsMax = 4096; // characters

// Health as last reported, so that each line speaks of what happened since.
DWORD reportedUnderruns = 0;
bool reportedLost = false;
bool reportedStalled = false;
// The output the log last named, and its driver.
std::string reportedOutput;
std::string reportedDriver;

// The start-up lines from the device latency on wait for the library to have measured it
// (the device must play for that); the window is not held back meanwhile.
bool startUpPending = false;
std::vector<std::u16string> heldStartUpLines; // after the latency line

// BASS_Init succeeded and BASS_Free has not run: the output's health is worth asking after.
bool outputOpen = false;
// The output state could not be read at the last report, and that was said.
bool reportedStateFailure = false;
// The error lines written since TakeOutputErrors last took them.
std::u16string untakenErrors;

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

std::string ToUtf8(const std::u16string& text) {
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
    return utf8;
}

void WriteUtf8(std::FILE* out, const std::u16string& text) {
    std::fprintf(out, "%s\n", ToUtf8(text).c_str());
    std::fflush(out);
}

} // namespace

void ResetOutputState() {
    // Each as defined above, and in effect_slots.cpp; state added to either belongs here too.
    StreamHandle = 0;
    BufferLength = 0;
    DeviceInfo = {};
    EffectsFlag = u"disabled";
    OutputDevice = -1;
    StartBufferMs = 0;
    EndingOnSignal = nullptr;
    for (HFX& fx : EffectHandles) fx = 0;
    reportedUnderruns = 0;
    reportedLost = false;
    reportedStalled = false;
    reportedOutput.clear();
    reportedDriver.clear();
    startUpPending = false;
    heldStartUpLines.clear();
    outputOpen = false;
    reportedStateFailure = false;
    untakenErrors.clear();
}

void PublishOutputRate() {
    if (DeviceInfo.freq == 0) DeviceInfo.freq = playing::kRateHz;
    SetOutputRate(DeviceInfo.freq);
}

void ShowBufferLength() {
    SetBufferLabelCaption(FormatLine(u"%d ms", {BufferLength}));
}

std::u16string LibraryErrorLine(const std::u16string& what) {
    std::u16string line = FormatLine(u"Error(%d): %s", {std::int32_t(BASS_ErrorGetCode()), what});
    // The window never takes them: only the latest are kept.
    if (untakenErrors.size() > kUntakenErrorsMax) untakenErrors.clear();
    untakenErrors += (untakenErrors.empty() ? u"" : u"\n") + line;
    return line;
}

std::string TakeOutputErrors() {
    return ToUtf8(std::exchange(untakenErrors, {}));
}

void LogLibraryError(const std::u16string& what) {
    AddLogLine(LibraryErrorLine(what));
}

void ReadBackBufferLength() {
    const DWORD ms = BASS_GetConfig(BASS_CONFIG_BUFFER);
    if (ms == static_cast<DWORD>(-1))
        LogLibraryError(u"Can't read the buffer length");
    else
        BufferLength = static_cast<std::int32_t>(ms);
}

void StartOutput() {
    if (!TryStartOutput()) AbortOnAudioError(u"Can't initialize device");
}

bool TryStartOutput() {
    outputOpen = false;
    SetFirstKeyCaption(u"Do3\r\nC");
    if ((BASS_GetVersion() >> 16) != kRequiredVersion) {
        AddLogLine(u"An incorrect version of BASS.DLL was loaded");
        return true;
    }
    if (!BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, playing::kUpdatePeriodMs))
        LogLibraryError(u"Can't set the update period");
    if (!BASS_Init(OutputDevice, playing::kRateHz, BASS_DEVICE_LATENCY, nullptr, nullptr))
        return false;
    outputOpen = true;
    BuildSineTable();

    AddLogLine(FormatLine(u"BASS_GetInfo..."));
    if (!BASS_GetInfo(&DeviceInfo)) LogLibraryError(u"Can't get device info");

    AddLogLine(FormatLine(u"BASS_SetConfig..."));
    const DWORD startMs = StartBufferMs > 0 ? static_cast<DWORD>(StartBufferMs)
                                            : DeviceInfo.minbuf + playing::kBufferMarginMs;
    if (!BASS_SetConfig(BASS_CONFIG_BUFFER, startMs))
        LogLibraryError(u"Can't set the buffer length");
    ReadBackBufferLength();
    ShowBufferLength();

    PublishOutputRate();

    AddLogLine(FormatLine(u"BASS_StreamCreate..."));
    CreateStream();

    AddLogLine(FormatLine(u"device minbuf: %d ms", {std::int32_t(DeviceInfo.minbuf)}));

    // From here on the lines wait for the latency line, which waits for the figure.
    heldStartUpLines.clear();
    EffectsFlag = DeviceInfo.dsver < kFirstEffectsVersion ? u"disabled" : u"enabled";
    heldStartUpLines.push_back(
        FormatLine(u"ds version: %d (effects %s)", {std::int32_t(DeviceInfo.dsver), EffectsFlag}));
    if (DeviceInfo.dsver >= kFirstEffectsVersion)
        heldStartUpLines.push_back(FormatLine(u"%d ms buffer\r", {BufferLength}));

    heldStartUpLines.push_back(FormatLine(u"BASS_ChannelPlay..."));
    if (!BASS_ChannelPlay(StreamHandle, BASS_FALSE)) // said after the line that announces it
        heldStartUpLines.push_back(LibraryErrorLine(u"Can't play stream"));

    heldStartUpLines.push_back(FormatLine(u"Application started.\r"));
    heldStartUpLines.push_back(u"----------");
    startUpPending = true;
    FinishStartUp();
    return true;
}

bool FinishStartUp() {
    if (!startUpPending) return true;
    BASS_INFO info{};
    const bool known = BASS_GetInfo(&info);
    if (!known) LogLibraryError(u"Can't get device info");
    if (known && (info.flags & BASS_INFO_LATENCY_PENDING)) return false;
    if (known) DeviceInfo.latency = info.latency;
    startUpPending = false;
    AddLogLine(FormatLine(u"device latency: %d ms", {std::int32_t(DeviceInfo.latency)}));
    for (const std::u16string& line : heldStartUpLines) AddLogLine(line);
    heldStartUpLines.clear();

    BASS_DEVICEINFO device{};
    if (BASS_GetDeviceInfo(BASS_DEVICE_CURRENT, &device)) {
        AddLogLine(
            FormatLine(u"output: %s, %s, %d Hz", {FromUtf8(device.driver), FromUtf8(device.name),
                                                  std::int32_t(DeviceInfo.freq)}));
        reportedOutput = device.name;
        reportedDriver = device.driver;
    } else {
        LogLibraryError(u"Can't get output device info");
    }
    if (known && (info.flags & BASS_INFO_NOT_REALTIME))
        AddLogLine(u"real time refused: the audio threads run at normal priority, and a longer "
                   u"buffer may be needed");
    BASS_OUTPUTSTATE state{};
    reportedUnderruns = 0;
    reportedStateFailure = !BASS_GetOutputState(&state);
    if (reportedStateFailure)
        LogLibraryError(u"Can't get output state");
    else
        reportedUnderruns = state.underruns;
    reportedLost = false;
    reportedStalled = false;
    return true;
}

namespace {

// Whether the driver still lists an output of that name (yes when it lists none: no word of
// an output gone that the driver could not tell of).
bool OutputListed(const std::string& name) {
    BASS_DEVICEINFO listed{};
    DWORD k = 1;
    for (; BASS_GetDeviceInfo(k, &listed); ++k)
        if (name == listed.name) return true;
    return k == 1;
}

} // namespace

void ReportOutputHealth() {
    // The start-up lines first; and nothing to ask of an output never opened.
    if (startUpPending || !outputOpen) return;
    BASS_OUTPUTSTATE state{};
    if (!BASS_GetOutputState(&state)) {
        // Once, not every second, until it can be read again.
        if (!reportedStateFailure) LogLibraryError(u"Can't get output state");
        reportedStateFailure = true;
        return;
    }
    reportedStateFailure = false;
    if (state.underruns != reportedUnderruns) {
        AddLogLine(FormatLine(u"underrun: %d in the last second",
                              {std::int32_t(state.underruns - reportedUnderruns)}));
        reportedUnderruns = state.underruns;
    }
    if (state.stalled && !reportedStalled) {
        AddLogLine(u"output stalled: the server takes the stream but plays none of it");
        reportedStalled = true;
    } else if (!state.stalled && reportedStalled && !state.lost) {
        AddLogLine(u"output plays again");
        reportedStalled = false;
    }
    if (state.lost && !reportedLost) {
        AddLogLine(FormatLine(u"output lost: %s", {FromUtf8(state.reason)}));
        reportedLost = true;
        reportedStalled = false; // the loss says it, and "output back" its end
    } else if (!state.lost && reportedLost) {
        AddLogLine(FormatLine(u"output back: %s, %s, %d Hz",
                              {FromUtf8(reportedDriver.c_str()), FromUtf8(state.output),
                               std::int32_t(DeviceInfo.freq)}));
        reportedLost = false;
        reportedOutput = state.output;
    }
    // The server moved the stream: its default output changed, or the one it played on went.
    if (!state.lost && state.output[0] != '\0' && reportedOutput != state.output) {
        if (!OutputListed(reportedOutput))
            AddLogLine(FormatLine(u"output gone: %s", {FromUtf8(reportedOutput.c_str())}));
        AddLogLine(FormatLine(u"output: %s, %s, %d Hz",
                              {FromUtf8(reportedDriver.c_str()), FromUtf8(state.output),
                               std::int32_t(DeviceInfo.freq)}));
        reportedOutput = state.output;
    }
}

void StopOutput() {
    outputOpen = false;
    if (!BASS_Free()) LogLibraryError(u"Can't free device");
}

void CreateStream() {
    StreamHandle = BASS_StreamCreate(DeviceInfo.freq, 2, 0, &RenderStream, nullptr);
    if (StreamHandle == 0) LogLibraryError(u"Can't create stream");
}

// BASS_Init has failed: the releases below find nothing open, and their failure says nothing
// worth a line.
void AbortOnAudioError(const std::u16string& message) {
    if (EndingOnSignal && EndingOnSignal()) {
        // Asked to end while the opening waited on a server that gave up at its deadline.
        std::fputs("klavetta: ended during start-up; the audio output never finished opening\n",
                   stderr);
        BASS_Free();
        std::_Exit(0);
    }
    const std::u16string line =
        FormatLine(u"Error(%d): %s", {std::int32_t(BASS_ErrorGetCode()), message});
    AddLogLine(line);
    WriteUtf8(stderr, u"klavetta: " + line);
    if (const char* reason = BASS_ErrorGetReason(); reason && *reason)
        std::fprintf(stderr, "klavetta: the audio driver says: %s\n", reason);
    BASS_Free();
    std::_Exit(1);
}
