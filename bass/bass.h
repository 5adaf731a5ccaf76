// Klavetta's audio library: one output device, 16-bit stereo streams fed by callbacks,
// a chain of effects per stream. Plain functions, so that a test can link a stand-in.
//
// Threads: unless a function says otherwise, it may be called from any one thread at a
// time that is not the library's own (the update thread that calls stream callbacks, or
// the device callback). The program calls everything from its user-interface thread.
// Error codes are kept per calling thread.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;
using BOOL = int;
using HSTREAM = DWORD; // stream handle, 0 = none
using HFX = DWORD;     // effect handle, 0 = none

constexpr BOOL BASS_FALSE = 0;
constexpr BOOL BASS_TRUE = 1;

// The version this library reports: high word 0x0204 (major 2, minor 4).
constexpr DWORD BASS_VERSION = 0x02040000;

// Configuration options.
constexpr DWORD BASS_CONFIG_BUFFER =
    0; // stream buffer length in ms, (update + 1) to 5000, default 500
constexpr DWORD BASS_CONFIG_UPDATEPERIOD = 1; // update period in ms, 5 to 100, default 100

// BASS_Init flags.
constexpr DWORD BASS_DEVICE_LATENCY =
    256; // measure the device latency at init (BASS_INFO::latency)

// Effect types for BASS_ChannelSetFX.
constexpr DWORD BASS_FX_CHORUS = 0;
constexpr DWORD BASS_FX_COMPRESSOR = 1;
constexpr DWORD BASS_FX_DISTORTION = 2;
constexpr DWORD BASS_FX_ECHO = 3;
constexpr DWORD BASS_FX_FLANGER = 4;
constexpr DWORD BASS_FX_GARGLE = 5;
constexpr DWORD BASS_FX_I3DL2REVERB = 6;
constexpr DWORD BASS_FX_PARAMEQ = 7;
constexpr DWORD BASS_FX_REVERB = 8;
constexpr DWORD BASS_FX_TYPE_COUNT = 9;

// Error codes returned by BASS_ErrorGetCode.
enum : int {
    BASS_OK = 0,
    BASS_ERROR_DRIVER = 1,     // no audio driver could be started / the device would not open
    BASS_ERROR_DEVICE = 2,     // device number not supported
    BASS_ERROR_ALREADY = 3,    // BASS_Init called twice without BASS_Free
    BASS_ERROR_INIT = 4,       // the library is not initialised
    BASS_ERROR_HANDLE = 5,     // zero, stale or unknown handle
    BASS_ERROR_OPTION = 6,     // unknown configuration option
    BASS_ERROR_PARAM = 7,      // bad parameter (channels, flags, null pointer, ...)
    BASS_ERROR_FXTYPE = 8,     // unknown effect type, or one this build has no effect for
    BASS_ERROR_MEMORY = 9,     // out of memory
    BASS_ERROR_THREAD = 10,    // the update thread could not be started
    BASS_ERROR_REENTRANT = 11, // called from a stream callback (the update thread)
};

// What the device offers, filled by BASS_GetInfo.
constexpr DWORD BASS_INFO_LATENCY_PENDING = 1; // latency still being measured
// The update thread was refused the real-time class (no privilege, no rtkit): it runs at
// normal priority or a raised nice value, and a busy machine may break a short buffer.
constexpr DWORD BASS_INFO_NOT_REALTIME = 2;

struct BASS_INFO {
    DWORD flags;     // BASS_INFO_LATENCY_PENDING while the latency is being measured,
                     // BASS_INFO_NOT_REALTIME once the update thread was refused real time
    DWORD minbuf;    // shortest buffer length (ms) that plays without breaks
    DWORD dsver;     // effect-interface version: 9 (effects available from 8)
    DWORD latency;   // measured delay (ms) the device adds beyond the buffer length, from
                     // the stream's data leaving the buffer to it being played; 0 unless
                     // BASS_Init was given BASS_DEVICE_LATENCY, and while still pending
    DWORD freq;      // the rate the device really runs at, Hz
    DWORD initflags; // the flags given to BASS_Init
    DWORD speakers;  // output channels of the device
    DWORD underruns; // device periods filled with silence because a stream ran dry
};

// One output device of the current driver, filled by BASS_GetDeviceInfo.
struct BASS_DEVICEINFO {
    char name[256];  // the device's name as its driver gives it (UTF-8, NUL-terminated)
    char driver[32]; // the driver it plays through: "pulseaudio", "pipewire", "alsa", "disk", ...
    DWORD flags;     // BASS_DEVICE_ENABLED, BASS_DEVICE_DEFAULT, BASS_DEVICE_INIT
    char id[256];    // the driver's own name for it (a server's sink name); empty where none
};
constexpr DWORD BASS_DEVICE_ENABLED = 1; // can be opened
constexpr DWORD BASS_DEVICE_DEFAULT = 2; // the one device -1 opens
constexpr DWORD BASS_DEVICE_INIT = 4;    // the one in use now
// BASS_GetDeviceInfo's device number for the device in use.
constexpr DWORD BASS_DEVICE_CURRENT = 0xFFFFFFFF;

// How the output has fared since BASS_Init, filled by BASS_GetOutputState.
struct BASS_OUTPUTSTATE {
    DWORD underruns;    // times a playing stream ran short of data at the device or server
    DWORD lost;         // 1 while the output is gone (the sound server went away, the device
                        // stopped taking data); the library opens it again on a thread of its
                        // own once it is back (the default output if the chosen one is not), and
                        // the next BASS_GetOutputState or BASS_ChannelPlay puts the streams on it
    char reason[256];   // the driver's words for the loss (UTF-8), "" while not lost
    char output[256];   // the output the streams play on now, named as BASS_GetDeviceInfo
                        // names it (UTF-8): a sound server moves them when its default output
                        // changes or theirs goes
    DWORD stalled;      // 1 while the server took the stream but has played none of it for a
                        // second (no session manager linked it, or the server hangs)
    DWORD periodFrames; // frames the device takes at a time now, at its rate: the quantum a
                        // graph really runs the stream at, the request a server makes
};

// A stream's data source. Called on the library's update thread (never on the device
// callback) with the stream handle, a buffer to fill, its size in bytes and the user
// pointer given at creation. Returns the bytes written; the rest of the buffer is left
// silent. Must not call back into the library.
using STREAMPROC = DWORD(HSTREAM handle, void* buffer, DWORD length, void* user);

// Returns BASS_VERSION. Never fails. Threads: any.
DWORD BASS_GetVersion();

// Sets an option; values outside the option's range are clamped (value is read as a
// signed 32-bit number, so -1 clamps to the minimum). BASS_CONFIG_BUFFER applies to
// streams created afterwards. Returns BASS_TRUE, or BASS_FALSE with BASS_ERROR_OPTION.
// Works before BASS_Init. Threads: any non-library thread.
BOOL BASS_SetConfig(DWORD option, DWORD value);

// Returns the value in force for an option, or (DWORD)-1 with BASS_ERROR_OPTION.
// Threads: any non-library thread.
DWORD BASS_GetConfig(DWORD option);

// Describes output device number device (1, 2, ... in the driver's order; the numbers
// BASS_Init takes), or with BASS_DEVICE_CURRENT the device in use. Works before BASS_Init
// too (the driver is then started for the question only). Returns BASS_TRUE, or BASS_FALSE
// with BASS_ERROR_DEVICE past the last device, BASS_ERROR_INIT (BASS_DEVICE_CURRENT before
// BASS_Init), BASS_ERROR_PARAM (null info) or BASS_ERROR_DRIVER (no driver answers).
// Threads: any one non-library thread.
BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info);

// Opens the output device: device -1 (default) or 1, 2, ... (as BASS_GetDeviceInfo numbers
// them), 16-bit stereo at
// about freq Hz (the device's real rate is reported by BASS_GetInfo), with a short device
// period; starts the update thread. win and clsid are ignored. Returns BASS_TRUE, or
// BASS_FALSE with BASS_ERROR_ALREADY, BASS_ERROR_DEVICE, BASS_ERROR_PARAM (freq 0, or
// outside 1000..384000) or BASS_ERROR_DRIVER. With BASS_DEVICE_LATENCY it starts measuring
// BASS_INFO::latency while the device plays (the server's figures, or the first device
// periods timed: from about 0.2 s to 4 s) and returns without waiting for it; BASS_GetInfo
// shows BASS_INFO_LATENCY_PENDING until the figure is in. On SDL's disk driver it asks a
// period just above a whole number of ms, so that the capture runs at about real time unless
// the caller set SDL_DISKAUDIODELAY; it never changes the environment. Threads: any one
// non-library thread (the same one that later calls BASS_Free).
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);

// The error code of the last call on this thread that failed (BASS_OK after a success).
// Threads: any.
int BASS_ErrorGetCode();

// The driver's own words for the last failure on this thread (an unknown driver, a file
// that could not be opened, a server that refused), "" when the driver gave none or the
// last call succeeded. Valid until the next library call on this thread. Threads: any.
const char* BASS_ErrorGetReason();

// Fills *state; an output opened again since it was lost is put in use first. Returns
// BASS_TRUE, or BASS_FALSE with BASS_ERROR_INIT or BASS_ERROR_PARAM.
// Threads: any non-library thread.
BOOL BASS_GetOutputState(BASS_OUTPUTSTATE* state);

// Fills *info. Returns BASS_TRUE, or BASS_FALSE with BASS_ERROR_INIT or BASS_ERROR_PARAM
// (null info; nothing written). Threads: any non-library thread.
BOOL BASS_GetInfo(BASS_INFO* info);

// Creates a stopped stream of freq Hz, 100 to 384000 (converted to the device rate by linear
// interpolation when different), with chans channels (1 or 2), flags 0 (16-bit samples),
// fed by proc on the update thread once playing. What it holds ahead of the sink is the
// buffer length (BASS_CONFIG_BUFFER) in force now: its ring, and on a sound server what the
// server holds beyond the ring's need (the server is asked for that here).
// Returns the handle, or 0 with BASS_ERROR_INIT, BASS_ERROR_PARAM or BASS_ERROR_MEMORY.
// Threads: any non-library thread.
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user);

// Stops and frees a stream and its effects. Once it returns, proc is never called again
// for this stream; what its ring already holds plays out until the next stream starts, so
// that a stream replaced by another leaves no silence between them. Returns BASS_TRUE, or
// BASS_FALSE with BASS_ERROR_HANDLE or BASS_ERROR_INIT. Threads: any non-library thread.
BOOL BASS_StreamFree(HSTREAM handle);

// Starts (or resumes) a stream: fills its ring buffer first, then lets the device play it.
// When the output was lost (BASS_GetOutputState) and has been opened again, the streams go
// on it first; the call never waits for a server.
// The update thread does the filling (proc never runs on the caller's thread); the call
// returns once the stream is playing. restart BASS_TRUE empties the ring first. Returns BASS_TRUE,
// or BASS_FALSE with BASS_ERROR_HANDLE or BASS_ERROR_INIT. Threads: any non-library thread.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);

// Creates an effect of type 0..8 with its default parameters for the stream's rate and
// channels (all allocation happens here, on the caller's thread) and inserts it into the
// stream's chain: higher priority first, equal priority in attach order. On a playing
// stream it crossfades in over 8 ms, from when its output starts. Returns a
// non-zero handle unique in the process, or 0 with BASS_ERROR_HANDLE, BASS_ERROR_FXTYPE,
// BASS_ERROR_INIT or BASS_ERROR_MEMORY. Threads: any non-library thread.
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);

// Detaches an effect: its handle is gone once this returns, and on a playing stream its
// sound crossfades out over the next 8 ms (a reverb stops taking input and its tail rings
// out). The library frees it on a later call on this stream, or with the stream. Returns
// BASS_TRUE, or BASS_FALSE with BASS_ERROR_HANDLE or BASS_ERROR_INIT.
// Threads: any non-library thread.
BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx);

// Stops the update thread, closes the device and frees every stream and effect.
// BASS_Init may be called again afterwards. Returns BASS_TRUE, or BASS_FALSE with
// BASS_ERROR_INIT. Threads: the thread that called BASS_Init.
BOOL BASS_Free();
