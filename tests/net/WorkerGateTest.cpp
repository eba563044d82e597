// The workers' gate: closing it waits for the workers inside and none outside, and a worker that
// was outside when it closed comes back to a gate that still exists (even once its owner has
// gone), learns that it must end, and is counted no more.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/WorkerGate.h"

namespace {

bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// What a worker outside the gate waits for, and what it saw when it came back.
struct Outside {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Out = false;
    bool Back = false;
    std::optional<bool> SteppedInside;

    template <typename F>
    auto With(F f) -> decltype(f()) {
        std::lock_guard<std::mutex> lock(Mutex);
        return f();
    }
};

TEST(WorkerGate, AWorkerOutsideWhenItClosedComesBackToItAfterItsOwnerWentAndCountsNoMore) {
    auto outside = std::make_shared<Outside>();
    std::optional<pv::WorkerGate> gate{std::in_place};
    const std::function<int()> live = gate->LiveCount();
    ASSERT_TRUE(gate->Start([outside](pv::WorkerGate::Pass& pass) {
        pass.StepOutside();
        {
            std::unique_lock<std::mutex> lock(outside->Mutex);
            outside->Out = true;
            outside->Changed.notify_all();
            outside->Changed.wait(lock, [&] { return outside->Back; });
        }
        const bool inside = pass.StepInside();
        std::lock_guard<std::mutex> lock(outside->Mutex);
        outside->SteppedInside = inside;
    }));
    // The worker's copy goes with its thread, after its last step.
    const std::shared_ptr<Outside> probe = outside;
    outside.reset();
    ASSERT_TRUE(Eventually([&] { return probe->With([&] { return probe->Out; }); }));

    gate->Close();  // nobody is inside: it does not wait for the one outside
    EXPECT_EQ(live(), 1);
    EXPECT_FALSE(gate->Start([](pv::WorkerGate::Pass&) {})) << "a closed gate starts nobody";
    gate.reset();

    probe->With([&] {
        probe->Back = true;
        return true;
    });
    probe->Changed.notify_all();
    ASSERT_TRUE(
        Eventually([&] { return probe->With([&] { return probe->SteppedInside.has_value(); }); }));
    EXPECT_FALSE(*probe->With([&] { return probe->SteppedInside; }));
    EXPECT_TRUE(Eventually([&] { return probe.use_count() == 1; })) << "its thread has ended";
    EXPECT_EQ(live(), 0) << "a worker that left for good is counted neither inside nor outside";
}

TEST(WorkerGate, ClosingWaitsForTheWorkersInsideAndOpeningLetsNewOnesIn) {
    pv::WorkerGate gate;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    bool ended = false;
    ASSERT_TRUE(gate.Start([&](pv::WorkerGate::Pass& pass) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
        EXPECT_TRUE(pass.GateClosed()) << "a worker inside sees that it should end soon";
        ended = true;
    }));
    EXPECT_EQ(gate.Live(), 1);
    std::thread closer([&] { gate.Close(); });
    ASSERT_TRUE(Eventually([&] { return gate.Closed(); }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(ended);
        go = true;
    }
    cv.notify_all();
    closer.join();
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(ended) << "Close returned only once the worker inside had ended";
    }
    gate.Open();
    EXPECT_FALSE(gate.Closed());
    bool ran = false;
    ASSERT_TRUE(gate.Start([&](pv::WorkerGate::Pass&) { ran = true; }));
    EXPECT_TRUE(Eventually([&] { return gate.Live() == 0; }));
    EXPECT_TRUE(ran);
}

}  // namespace
