// Power cuts, simulated: an in-memory file system that records every write, cut, sync,
// creation, removal, rename and link of one run of an operation, and the states a power cut
// could leave from that record. At each cut point a state holds what was there before the run,
// every change synced by then, and any subset of the changes not yet synced (data until a sync
// of its file, names until a sync of the directory), some writes torn at 512-byte boundaries.
//
// A test records a run on SimFiles, then walks the states with ForEachCutState and checks each
// after the next start has finished what was left. Every state has a seed, printed when it
// fails; PV_POWERCUT_STATE=<seed> replays that one state alone.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DbFile.h"
#include "db/DbState.h"

namespace pvtest {

// Files in memory, safe to use from several threads (the stored-mail worker writes while the
// test thread looks). Paths are plain keys; a path's directory is what precedes its last '/'.
class SimFiles : public pv::DbFileSystem {
  public:
    struct Event {
        enum Kind { Write, SetSize, Sync, Create, Remove, SyncDir, Rename, Link } kind;
        int inode = -1;
        QString path;  // Rename, Link: the new name
        std::int64_t offset = 0;
        QByteArray bytes;
        QString from;  // Rename: the old name
    };

    SimFiles() = default;
    SimFiles(const SimFiles& other);
    SimFiles& operator=(const SimFiles& other);

    // Puts a file in place as it stood before the run (never recorded).
    void Put(const QString& path, const QByteArray& bytes);
    // The bytes of a file, empty when it is missing.
    QByteArray Get(const QString& path) const;
    bool Has(const QString& path) const;
    // Every path, sorted.
    QStringList Paths() const;

    // Bytes the files may still grow by (negative: no limit); past it a write or a resize that
    // grows fails as on a full disk.
    void SetBytesFree(std::int64_t bytes);

    // Recording starts empty each time.
    void StartRecording();
    void StopRecording();
    std::vector<Event> Events() const;

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode mode) override;
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode mode) override;
    bool Exists(const QString& path) override;
    void Remove(const QString& path) override;
    void SyncDirectoryOf(const QString& path) override;
    void Rename(const QString& from, const QString& to) override;
    bool TryLink(const QString& existing, const QString& newName) override;
    QStringList List(const QString& directory, const QString& wildcard) override;

    // The state after a cut before event point of events, recorded from a run that started on
    // before: the changes synced by then, and of the others those keep says (a write in part,
    // where tearKeepsSector says which of its sectors reached the disk).
    static SimFiles CutState(const SimFiles& before, const std::vector<Event>& events,
                             std::size_t point, const std::function<bool(std::size_t)>& keep,
                             const std::function<bool(std::size_t, std::int64_t)>& tearKeepsSector);
    // The points where a cut loses most: just before each sync, and after the last event.
    static std::vector<std::size_t> CutPoints(const std::vector<Event>& events);
    // The changes not durable at point, in their order.
    static std::vector<std::size_t> Pending(const std::vector<Event>& events, std::size_t point);

  private:
    class SimFile;
    friend class SimFile;
    void Record(Event e);  // with mu_ held
    QByteArray& Inode(int inode);

    mutable std::mutex mu_;
    QMap<QString, int> dir_;
    std::vector<QByteArray> inodes_;
    std::vector<Event> events_;
    bool recording_ = false;
    std::int64_t bytesFree_ = -1;
};

struct CutStatesResult {
    int states = 0;
    std::string failure;  // the first failing state, with its seed, empty when none failed
};

// Builds the states a cut could leave from the run recorded on before -> events; for each,
// runs restart (the next start, on the state put in place of db's file system) and then check,
// which returns what is wrong, empty when the files are right; done is true for the cut after the
// last event, when the operation had returned. Seeds: point index
// * 1000 + variant; variants 0..31 are subsets (all of them when at most 5 changes are pending,
// else a sample with none and all among them), 40..51 random subsets with torn writes.
// PV_POWERCUT_STATE replays one seed.
CutStatesResult ForEachCutState(pv::DbState& db, const SimFiles& before,
                                const std::vector<SimFiles::Event>& events,
                                const std::function<void(SimFiles& state)>& restart,
                                const std::function<std::string(const SimFiles&, bool)>& check);
// The same, with the cut point (how many of events had happened) given to check: for checks of
// what the run had promised by then, such as a notice given after event n.
CutStatesResult ForEachCutStateAt(
    pv::DbState& db, const SimFiles& before, const std::vector<SimFiles::Event>& events,
    const std::function<void(SimFiles& state)>& restart,
    const std::function<std::string(const SimFiles&, std::size_t point)>& check);

}  // namespace pvtest
