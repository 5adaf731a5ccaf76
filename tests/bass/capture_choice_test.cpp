// The recording needs a sound server: on one of SDL's drivers, or without the output open to
// say which sink to record, it says so rather than record nothing.
#include "bass_test_support.h"

#include "listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A case-sensitive substring search, so a test pins the words that matter in a reason and leaves
// the rest of its wording free.
bool Says(const std::string& reason, const std::string& words) {
    return reason.find(words) != std::string::npos;
}

TEST(CaptureChoice, AnSdlDriverRecordsFromNoInput) {
    basstest::UseDummyDriver();
    std::vector<bass::InputListing> inputs;
    std::string reason;
    EXPECT_FALSE(bass::ListInputs(&inputs, &reason));
    EXPECT_TRUE(Says(reason, "dummy") && Says(reason, "PulseAudio or PipeWire")) << reason;

    bass::CaptureRequest request;
    request.source = "any";
    // Cleared so that the check below cannot pass on the "dummy" that ListInputs has just left in
    // the same string.
    reason.clear();
    EXPECT_EQ(bass::OpenCapture(request, &reason), nullptr);
    EXPECT_TRUE(Says(reason, "dummy")) << reason;
}

TEST(CaptureChoice, TheOutputsMonitorNeedsTheOutputOnAServer) {
    basstest::UseDummyDriver();
    std::string reason;
    // A default request is made twice: here with the library not yet initialised, where any reason
    // will do, and again after BASS_Init, where the reason has to name the driver.
    EXPECT_EQ(bass::OpenCapture(bass::CaptureRequest{}, &reason), nullptr);
    EXPECT_NE(reason, "") << "no reason given with the library closed";

    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr)) << BASS_ErrorGetCode();
    reason.clear();
    EXPECT_EQ(bass::OpenCapture(bass::CaptureRequest{}, &reason), nullptr);
    EXPECT_TRUE(Says(reason, "dummy")) << reason;
    // Closes the library again, so that its open state does not carry over into a test run later
    // in the same process.
    BASS_Free();
}

TEST(CaptureChoice, ARequestOutOfRangeIsRefused) {
    basstest::UseDummyDriver();
    bass::CaptureRequest request;
    request.source = "any";
    request.rateHz = 0;
    std::string reason;
    EXPECT_EQ(bass::OpenCapture(request, &reason), nullptr);
    EXPECT_NE(reason, "");
}

} // namespace
