// Shared by the controller's own files.
#pragma once

#include <string>

// A reported rate of 0 becomes 44100; then the renderer is told the rate.
void PublishOutputRate();
// Sets the buffer label to "<BufferLength> ms".
void ShowBufferLength();
// "Error(code): what" with the library's code for the call on this thread that has just
// failed, in the fatal path's words; to be called before any other library call.
std::u16string LibraryErrorLine(const std::u16string& what);
// Writes that line to the log.
void LogLibraryError(const std::u16string& what);
// Reads the buffer length back into BufferLength; a failed read keeps the last one.
void ReadBackBufferLength();
// Puts every piece of the controller's process-wide state back as at program start, the
// public globals and the start-up and health bookkeeping alike: a test process starts the
// controller many times.
void ResetOutputState();
