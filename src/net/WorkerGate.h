// The workers' gate: the identification and stored-mail workers run inside it, and the Sockets
// form closes it when it goes and waits for every worker inside, so that none outlives the
// registry, the sockets or the log. A worker inside must end soon once the form goes. One per
// network state (NetState::workers).
#pragma once

#include <functional>
#include <memory>

namespace pv {

class WorkerGate {
  public:
    WorkerGate();
    ~WorkerGate();
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    struct State;

    // One worker's hold on the gate, given to the work it runs. Around a wait that nobody can cut
    // short (a name lookup) the worker steps outside: the gate may close meanwhile. StepInside is
    // false when it has: the worker must then end at once, touching nothing but its own locals
    // and this pass (which then counts it no more).
    class Pass {
      public:
        explicit Pass(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void StepOutside();
        bool StepInside();
        // Whether the Sockets form has gone: the worker should end soon.
        bool GateClosed() const;

      private:
        friend class WorkerGate;
        std::shared_ptr<State> state_;
        bool leftForGood_ = false;  // found the gate closed when it came back inside
    };

    // Starts a detached worker that runs work, counted inside the gate from its start to its
    // end; false when none started (the gate is closed, or no thread could be made). The worker
    // holds the gate's state itself: one that stepped outside may come back after the gate's
    // owner has gone.
    bool Start(std::function<void(Pass&)> work);
    // Workers still running, inside or outside (tests wait for 0 before they reset).
    int Live() const;
    // Live, for an observer that may outlast the gate's owner (a test that ends the network
    // state while a worker is still out).
    std::function<int()> LiveCount() const;
    // The Sockets form: Open when it is made, Close when it goes (which waits for every worker
    // inside).
    void Open();
    void Close();
    bool Closed() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pv
