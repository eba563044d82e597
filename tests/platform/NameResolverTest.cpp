// The peer host names of one server: each resolver answers from the lookup installed in it, and a
// lookup that outlasts its resolver (a resolver that never answers, at the end of the process)
// ends into state that still exists, which goes once the last lookup thread has let go of it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Socket.h"

namespace {

bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A lookup that hangs until released, and says whether it was asked and has returned.
struct HangingLookup {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Released = false;
    bool Asked = false;
    bool Returned = false;

    void Release() {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Released = true;
        }
        Changed.notify_all();
    }
    bool Seen(bool HangingLookup::*flag) {
        std::lock_guard<std::mutex> lock(Mutex);
        return this->*flag;
    }
};

pv::HostNameLookup Hanging(const std::shared_ptr<HangingLookup>& lookup, QString answer) {
    return [lookup, answer](const QString&) {
        std::unique_lock<std::mutex> lock(lookup->Mutex);
        lookup->Asked = true;
        lookup->Changed.notify_all();
        lookup->Changed.wait(lock, [&] { return lookup->Released; });
        lookup->Returned = true;
        return answer;
    };
}

TEST(NameResolver, EachAnswersFromTheLookupInstalledInIt) {
    pv::NameResolver a;
    pv::NameResolver b;
    a.SetLookup([](const QString& address) { return "a-" + address; });
    b.SetLookup([](const QString&) { return QString(); });
    EXPECT_EQ(a.ConfirmedHostNameWithin("127.0.0.5", std::chrono::seconds(10)),
              std::optional<QString>("a-127.0.0.5"));
    EXPECT_EQ(b.ConfirmedHostNameWithin("127.0.0.5", std::chrono::seconds(10)),
              std::optional<QString>(QString()));
    EXPECT_EQ(a.ConfirmedHostName("127.0.0.6"), "a-127.0.0.6");
}

TEST(NameResolver, ALookupThatOutlastsItsResolverEndsAndThenLetsGoOfWhatItShared) {
    auto lookup = std::make_shared<HangingLookup>();
    const std::weak_ptr<HangingLookup> held = lookup;
    std::optional<pv::NameResolver> resolver{std::in_place};
    resolver->SetLookup(Hanging(lookup, "late"));
    lookup.reset();  // the installed lookup holds it from here on
    const pv::NameResolver::Asker asker = resolver->Share();

    EXPECT_EQ(resolver->ConfirmedHostNameWithin("127.0.0.9", std::chrono::milliseconds(20)),
              std::nullopt)
        << "the asker is not held past its timeout";
    ASSERT_TRUE(Eventually([&] { return held.lock()->Seen(&HangingLookup::Asked); }));
    resolver.reset();

    // What a worker asks with after the resolver's owner went still has its queue.
    std::thread late([&] {
        EXPECT_EQ(asker.ConfirmedHostNameWithin("127.0.0.10", std::chrono::milliseconds(20)),
                  std::nullopt);
    });
    late.join();
    held.lock()->Release();
    EXPECT_TRUE(Eventually([&] {
        const std::shared_ptr<HangingLookup> l = held.lock();
        return !l || l->Seen(&HangingLookup::Returned);
    }));
}

TEST(NameResolver, ItsThreadsEndOnceTheResolverAndEveryAskerHaveGone) {
    auto lookup = std::make_shared<HangingLookup>();
    lookup->Released = true;  // answers at once
    const std::weak_ptr<HangingLookup> held = lookup;
    {
        pv::NameResolver resolver;
        resolver.SetLookup(Hanging(lookup, "desk"));
        lookup.reset();
        EXPECT_EQ(resolver.ConfirmedHostNameWithin("127.0.0.5", std::chrono::seconds(10)),
                  std::optional<QString>("desk"));
    }
    // The idle thread ends and lets go of the state, installed lookup and all.
    EXPECT_TRUE(Eventually([&] { return held.expired(); }));
}

}  // namespace
