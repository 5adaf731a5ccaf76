// A test on each route's private server, started by the test itself with as many sinks as it
// needs.
#pragma once

#include "sound_server.h"

#include <gtest/gtest.h>

namespace server {

class OnPrivateServer : public ::testing::TestWithParam<Route> {
protected:
    // Skips the test, with the reason, when no server of the route's kind starts; the caller
    // then returns when server_ is null.
    void StartServer(int sinks) {
        std::string why;
        server_ = SoundServer::Start(GetParam().kind, sinks, &why);
        if (!server_) GTEST_SKIP() << why;
    }
    std::unique_ptr<SoundServer> server_;
};

// A fixture's tests on a small machine: this process and all it starts on two CPUs
// (OnTwoCores), skipped where there are not two to take.
template <class Fixture> class OnTwoCoresOf : public Fixture {
protected:
    void SetUp() override {
        std::string why;
        pinned_ = OnTwoCores::Pin(&why);
        if (!pinned_) GTEST_SKIP() << why;
        Fixture::SetUp();
    }
    std::unique_ptr<OnTwoCores> pinned_;
};

} // namespace server
