// A dispatch observer that hands each record to a function, installed on one reception from
// Watch until Stop or its own end.
#pragma once

#include <functional>
#include <utility>

#include "net/Reception.h"

namespace pvtest {

class DispatchSpy final : public pv::DispatchObserver {
  public:
    using Fn = std::function<void(const pv::DispatchRecord&)>;
    DispatchSpy() = default;
    DispatchSpy(pv::Reception& reception, Fn fn) { Watch(reception, std::move(fn)); }
    ~DispatchSpy() override { Stop(); }
    DispatchSpy(const DispatchSpy&) = delete;
    DispatchSpy& operator=(const DispatchSpy&) = delete;

    void Watch(pv::Reception& reception, Fn fn) {
        Stop();
        fn_ = std::move(fn);
        reception_ = &reception;
        reception.SetDispatchObserver(this);
    }
    void Stop() {
        if (reception_) reception_->SetDispatchObserver(nullptr);
        reception_ = nullptr;
        fn_ = nullptr;
    }
    void Dispatched(const pv::DispatchRecord& record) override {
        if (fn_) fn_(record);
    }

  private:
    pv::Reception* reception_ = nullptr;
    Fn fn_;
};

}  // namespace pvtest
