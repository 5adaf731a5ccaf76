// Shared by the controller's own files.
#pragma once

// A reported rate of 0 becomes 44100; then the renderer is told the rate.
void PublishOutputRate();
// Sets the buffer label to "<BufferLength> ms".
void ShowBufferLength();
