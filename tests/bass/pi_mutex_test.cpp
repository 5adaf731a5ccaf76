// The update lock lends the priority of a real-time thread waiting for it to the thread of
// the normal class holding it, so that no third thread of the normal class holds both up.
#include "pi_mutex.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The scheduler's priority of this thread as it runs now (/proc's "priority": 20 at nice 0,
// below 0 in the real-time class, however the thread came by it).
int EffectivePriority() {
    std::ifstream stat("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int k = 3; k <= 18 && fields >> field; ++k) {
    }
    return std::stoi(field);
}

TEST(PiMutex, AHolderOfTheNormalClassRunsAtItsRealTimeWaitersPriority) {
    bass::PiMutex mutex;
    std::atomic<bool> held{false}, waiting{false}, realTime{true};
    std::atomic<int> lowest{100};
    std::thread holder([&] {
        mutex.lock();
        held.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline && realTime.load()) {
            const int now = EffectivePriority();
            if (now < lowest.load()) lowest.store(now);
            if (waiting.load() && now < 0) break;
        }
        mutex.unlock();
    });
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            realTime.store(false);
            return;
        }
        while (!held.load()) std::this_thread::yield();
        waiting.store(true);
        mutex.lock(); // the holder runs at priority 10 until it lets go
        mutex.unlock();
    });
    waiter.join();
    holder.join();
    if (!realTime.load()) GTEST_SKIP() << "this user may not use the real-time class";
    EXPECT_LT(lowest.load(), 0) << "the holder stayed at priority " << lowest.load();
}

} // namespace
