// The output controller: opens the device when the window is created, creates the one
// stream the tone generator feeds, switches effects on it and re-creates it for a new
// buffer length. Every library call that fails writes "Error(code): what" to the log, as the
// fatal path does, and the controller goes on. Threads: the user-interface thread only.
#pragma once

#include "bass.h"
#include "listing.h"

#include <cstdint>
#include <string>
#include <vector>

// The current stream; 0 before the first creation or after a failed one.
extern HSTREAM StreamHandle;
// The buffer length in ms as last read back from the library; 0 until then.
extern std::int32_t BufferLength;
// What the device reported; freq is never left at 0 once filled.
extern BASS_INFO DeviceInfo;
// "enabled" or "disabled", chosen at start-up from DeviceInfo.dsver.
extern const char16_t* EffectsFlag;
// Effect handle per effect type 0..8 on the current stream; 0 means off.
extern HFX EffectHandles[BASS_FX_TYPE_COUNT];

using ListedOutput = bass::OutputListing;
// The driver's outputs in its order (the first is OutputDevice 1), the default marked.
// False when the driver could not list them, with its reason; an empty list when it has
// none. The library need not be open.
bool ListOutputs(std::vector<ListedOutput>* outputs, std::string* reason);

// The device BASS_Init opens: -1 for the default, or 1, 2, ... as BASS_GetDeviceInfo
// numbers them. Set before StartOutput (the command line's --device).
extern int OutputDevice;

// Set by the program: while it returns true (a termination signal has come, and may have
// interrupted the device's opening), AbortOnAudioError releases the library and ends the
// process with exit code 0 and no error line, as the signal would have.
extern bool (*EndingOnSignal)();

// The buffer length in ms the start-up asks for in place of the device minimum plus 10 ms;
// 0 for that. Set before StartOutput (the command line's --buffer, for its measurements).
extern std::int32_t StartBufferMs;

// The start-up sequence (the window's creation handler). The lines from "device latency"
// on are written once the library has measured the latency, by FinishStartUp.
void StartOutput();
// The same sequence for a caller with its own way of ending: where the device does not
// open it stops there and returns false, the library's error code still the opening's, and
// leaves the library to be released by the caller (the command line's measurements say why
// and exit).
bool TryStartOutput();
// Writes the start-up lines that waited for the device latency once it is known; true
// once they are written (at once when nothing waits). The window calls it every few ms
// after StartOutput until it returns true.
bool FinishStartUp();
// Releases the library (the window's close handler).
void StopOutput();
// Called about once a second by the window: logs "underrun: N in the last second" when
// the stream ran short since the last call, once "output lost: <reason>" when the output
// has gone, and "output back" when a buffer step found it again; an output state it cannot
// read is said once until it reads again. Does nothing while the library is not open.
void ReportOutputHealth();
// Creates the stream at DeviceInfo.freq, 16-bit stereo, fed by RenderStream.
void CreateStream();
// Logs "Error(code): message" to the log and to standard error, followed on standard error
// by the driver's own reason when it gave one; releases the library and ends the process
// with exit code 1.
[[noreturn]] void AbortOnAudioError(const std::u16string& message);

// Attaches the effect of type code (0..8) to the stream, or detaches it when attached.
void ToggleEffect(std::uint8_t code);
// Attaches every active effect to a new stream, in code order.
void ReapplyEffects();

// direction 0 shortens the buffer by 1 ms, 1 lengthens it, anything else keeps it; the
// stream is re-created either way, with the active effects carried over.
void RebuildStream(std::uint8_t direction);
// The same rebuild at a length of bufferMs (the library takes the nearest it allows, and
// BufferLength says which): the command line's measurements step through lengths with it.
void RebuildStreamAt(std::int32_t bufferMs);
// The "Error(code): what" lines the controller wrote since the last call, in UTF-8, one a
// line; empty when every call since succeeded. For a caller without a log to read them in.
std::string TakeOutputErrors();
