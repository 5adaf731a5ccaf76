// Whether this build runs on x86 with SSE: then <xmmintrin.h> is in and KLAVETTA_FX_MXCSR is
// defined. The denormal guard sets the MXCSR register, and the biquads run four lines as one
// SSE vector.
#pragma once

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <xmmintrin.h>
#define KLAVETTA_FX_MXCSR 1
#endif
