#include "mail/StoredMailQueue.h"

#include <chrono>
#include <deque>

#include "core/UiThreadAccess.h"
#include "core/WireCodes.h"
#include "net/NetState.h"
#include "net/Sending.h"
#include "platform/Mutex.h"

namespace pv {

// How long the worker waits for the next mail before it ends.
constexpr std::chrono::milliseconds kLinger{3};

struct StoredMailQueue::State {
    explicit State(const MailboxStore& store) : Store(store) {}

    // What the worker writes to: the queue's store, which outlives every worker (the queue
    // waits for its worker as it goes, and the store outlives the queue).
    const MailboxStore& Store;
    Mutex Lock;
    CondVar Changed;
    std::deque<std::unique_ptr<StoredMail>> Waiting GUARDED_BY(Lock);
    // Hosts whose new-mail notices are due, in order, for the UI thread.
    std::vector<QString> Notices GUARDED_BY(Lock);
    int NoticeMails GUARDED_BY(Lock) = 0;  // the mails those notices belong to
    bool Running GUARDED_BY(Lock) = false;
    // Running is set, and the worker's start waits for a turn of the UI thread (see HandOver).
    bool StartDue GUARDED_BY(Lock) = false;
    int Pending GUARDED_BY(Lock) = 0;  // handed over, notices not sent yet
    // Bytes of the waiting bodies held in memory, the one being stored included. A spooled
    // body is in its file, not here: it counts nothing.
    std::int64_t InMemory GUARDED_BY(Lock) = 0;
    // The senders whose mails are on the disk now, for the UI thread to read again.
    std::vector<QString> Stored GUARDED_BY(Lock);
    // The queue while it lives: what the worker posts to the UI thread finds it here, and
    // nothing once it has gone (the UI thread alone sets and reads it).
    StoredMailQueue* Owner GUARDED_BY(kUiThread) = nullptr;
};

using State = StoredMailQueue::State;

void StoredMailQueue::StoreWaiting(const std::shared_ptr<State>& state) {
    State& q = *state;
    for (;;) {
        std::unique_ptr<StoredMail> m;
        {
            MutexLock lock(q.Lock);
            // A sender's next mail comes only once its last one is stored, since it is not read
            // meanwhile: the worker waits a moment for it rather than ending, so that a flood
            // from one workstation costs one thread start, not one per mail.
            const auto until = std::chrono::steady_clock::now() + kLinger;
            while (q.Waiting.empty() && q.Changed.WaitUntil(lock, until)) {
            }
            if (q.Waiting.empty()) {
                q.Running = false;
                q.Changed.NotifyAll();
                return;
            }
            m = std::move(q.Waiting.front());
            q.Waiting.pop_front();
        }
        std::vector<QString> stored = StoreMail(q.Store, *m);
        const std::int64_t inMemory = m->Memory.size();
        QString sender = std::move(m->SenderHost);
        m.reset();  // the spool file's descriptor goes now, not with the next mail
        {
            MutexLock lock(q.Lock);
            q.Notices.insert(q.Notices.end(), stored.begin(), stored.end());
            ++q.NoticeMails;
            q.InMemory -= inMemory;
            q.Stored.push_back(std::move(sender));
        }
        PostToUi([state] {
            AssertUiThread();
            if (state->Owner) state->Owner->SendDueNotices();
        });
    }
}

// The worker's start, posted as a turn of its own. A turn that never runs (the event loop has
// gone, or there never was one) starts it as it is let go of: no mail handed over is left behind.
class DueStart {
  public:
    DueStart(std::shared_ptr<State> state, std::shared_ptr<SpareJob> spare)
        : state_(std::move(state)), spare_(std::move(spare)) {}
    ~DueStart() {
        try {
            Run();
        } catch (...) {
            // Only the notices can fail here; the mails are in their mailboxes.
        }
    }
    DueStart(const DueStart&) = delete;
    DueStart& operator=(const DueStart&) = delete;
    void Run() {
        AssertUiThread();
        if (state_->Owner) state_->Owner->StartIfDue(spare_);
    }

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<SpareJob> spare_;
};

StoredMailQueue::StoredMailQueue(MailboxStore& mailboxes, NetState& net)
    : mailboxes_(mailboxes), net_(net), state_(std::make_shared<State>(mailboxes)) {
    state_->Owner = this;
}

StoredMailQueue::~StoredMailQueue() {
    State& q = *state_;
    bool due = false;
    {
        MutexLock lock(q.Lock);
        due = q.StartDue;
        q.StartDue = false;
    }
    // A worker whose start still waited for a turn of the loop is not started at the end: its
    // mails are stored here. Their notices are not sent: the connections have gone by now.
    if (due) StoreWaiting(state_);
    {
        MutexLock lock(q.Lock);
        while (q.Running || !q.Waiting.empty()) q.Changed.Wait(lock);
    }
    q.Owner = nullptr;
}

// UI thread: once the mail waiting in memory is back under the bound, the senders held for it
// are read again (a sender whose own mail is still waiting stays held for that).
void StoredMailQueue::ReleaseOverBound() {
    if (overBound_.empty()) return;
    {
        State& q = *state_;
        MutexLock lock(q.Lock);
        if (q.InMemory > mailboxes_.WaitingLimit()) return;
    }
    std::vector<QString> hosts;
    hosts.swap(overBound_);
    for (const QString& host : hosts) net_.reception.ReleaseReading(host);
}

// UI thread: the notices of the mails stored since the last time, to the recipients online
// now. Each is found again by its host: the worker holds no record of anybody.
void StoredMailQueue::SendDueNotices() {
    AssertUiThread();
    State& q = *state_;
    std::vector<QString> hosts, senders;
    int mails = 0;
    {
        MutexLock lock(q.Lock);
        hosts.swap(q.Notices);
        senders.swap(q.Stored);
        mails = q.NoticeMails;
        q.NoticeMails = 0;
    }
    const QHash<QStringView, User*> byHost =
        hosts.empty() ? QHash<QStringView, User*>()
                      : UsersBy(net_.groups, [](const User& u) { return QStringView(u.Host); });
    for (const QString& host : hosts) {
        mailboxes_.NoticeDue(host);
        User* u = byHost.value(host, nullptr);
        if (u && u->Connected) {
            std::int32_t notice = kNewMailCode;
            SendToUsers(u, &notice, 4, u->Host, ToUser);
        }
    }
    if (mails) {
        MutexLock lock(q.Lock);
        q.Pending -= mails;
        q.Changed.NotifyAll();
    }
    // Their next frames are read only now: whatever answers them comes after the mail is on
    // the disk for every recipient, and after its notices.
    for (const QString& host : senders) net_.reception.ReleaseReading(host);
    ReleaseOverBound();
}

// UI thread: starts the worker if its start is still due; it first makes the next spare spool
// file, if the job for it came along, in place of a thread of its own. When no worker may start
// (the server is going), the mails are stored here and now: they are never dropped.
void StoredMailQueue::StartIfDue(const std::shared_ptr<SpareJob>& spare) {
    {
        MutexLock lock(state_->Lock);
        if (!state_->StartDue) return;
        state_->StartDue = false;
    }
    if (!StartWorkerThread([state = state_, spare] {
            if (spare) spare->Run();
            StoreWaiting(state);
        })) {
        StoreWaiting(state_);
        SendDueNotices();
    }
}

// Starting a thread is the dearest part of a hand-over (0.05-0.1 ms), so it gets a turn of its
// own. The sender's connection is not read again until the mail is on the disk (its next
// request is answered after that, as when the UI thread stored mail itself); past the bound on
// mail waiting in memory, not until the waiting has drained under it either. A sender can so
// add at most the body it had already received when the bound was passed.
void StoredMailQueue::HandOver(std::unique_ptr<StoredMail> m) {
    State& q = *state_;
    const QString sender = m->SenderHost;
    net_.reception.HoldReading(sender);
    bool overBound = false;
    {
        MutexLock lock(q.Lock);
        q.InMemory += m->Memory.size();
        overBound = q.InMemory > mailboxes_.WaitingLimit();
        q.Waiting.push_back(std::move(m));
        ++q.Pending;
        q.Changed.NotifyAll();  // a worker that waits for more
    }
    if (overBound) {
        net_.reception.HoldReading(sender);
        overBound_.push_back(sender);
    }
    {
        MutexLock lock(q.Lock);
        if (q.Running) return;
        q.Running = true;
        q.StartDue = true;
    }
    // Taken now, before the frame's end asks for a spare of its own.
    const auto start = std::make_shared<DueStart>(state_, net_.reception.Spare().TakeJob());
    PostToUi([start] { start->Run(); });
}

std::int64_t StoredMailQueue::InMemory() const {
    MutexLock lock(state_->Lock);
    return state_->InMemory;
}

int StoredMailQueue::Pending() const {
    MutexLock lock(state_->Lock);
    return state_->Pending;
}

void StoredMailQueue::WaitForAll() {
    AssertUiThread();
    StartIfDue(nullptr);
    State& q = *state_;
    {
        MutexLock lock(q.Lock);
        while (q.Running || !q.Waiting.empty()) q.Changed.Wait(lock);
    }
    SendDueNotices();
}

}  // namespace pv
