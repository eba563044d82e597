// Record moves checked at every write: an in-memory file system looks, before each write or
// cut, whether every stored day would still be somewhere in the files if the bytes about to
// change were lost. That is what a process killed in the middle of that write leaves, so these
// tests cover every moment of a move, not a sample of them.
#include <gtest/gtest.h>

#include <QMap>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "db/Days.h"
#include "db/DbFixture.h"
#include "db/Moves.h"
#include "db/PrepareAndRecover.h"

namespace {

using pvtest::kToday;
constexpr std::int64_t R = pv::kDayRecordSize;

class MemFiles : public pv::DbFileSystem {
  public:
    QMap<QString, QByteArray> files;
    // Called with a file and the byte range that is about to change.
    std::function<void(const QString&, std::int64_t, std::int64_t)> beforeChange;

    std::unique_ptr<pv::DbFile> Open(const QString& path, pv::OpenMode) override {
        if (!files.contains(path)) pv::ThrowIoError("open()", path, ENOENT);
        return std::make_unique<File>(*this, path);
    }
    std::unique_ptr<pv::DbFile> Create(const QString& path, pv::FileMode) override {
        files[path].clear();
        return std::make_unique<File>(*this, path);
    }
    bool Exists(const QString& path) override { return files.contains(path); }
    void Remove(const QString& path) override { files.remove(path); }
    void SyncDirectoryOf(const QString&) override {}

  private:
    class File : public pv::DbFile {
      public:
        File(MemFiles& fs, QString path) : fs_(fs), path_(std::move(path)) {}
        QByteArray& Bytes() { return fs_.files[path_]; }
        std::int64_t Size() override { return Bytes().size(); }
        void SetSize(std::int64_t size) override {
            if (size < Size() && fs_.beforeChange) fs_.beforeChange(path_, size, Size());
            Bytes().resize(size, '\0');
        }
        std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
            std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(n, Size() - offset));
            std::memcpy(buffer, Bytes().constData() + offset, static_cast<std::size_t>(k));
            return static_cast<std::size_t>(k);
        }
        void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
            if (fs_.beforeChange)
                fs_.beforeChange(path_, offset, offset + static_cast<std::int64_t>(n));
            if (Size() < offset + static_cast<std::int64_t>(n)) Bytes().resize(offset + n, '\0');
            std::memcpy(Bytes().data() + offset, data, n);
        }
        void Sync() override {}
        const QString& Path() const override { return path_; }

      private:
        MemFiles& fs_;
        QString path_;
    };
};

// Fails the test when a change of [from, to) in path would leave one of the required dates in
// no file (records are told apart by their dates, which are all different here).
class Guard {
  public:
    Guard(MemFiles& fs, std::set<double> required) : fs_(fs), required_(std::move(required)) {
        fs_.beforeChange = [this](const QString& path, std::int64_t from, std::int64_t to) {
            Check(path, from, to);
        };
    }
    ~Guard() { fs_.beforeChange = nullptr; }
    int checks = 0;

  private:
    void Check(const QString& path, std::int64_t from, std::int64_t to) {
        ++checks;
        std::set<double> left = required_;
        for (auto it = fs_.files.cbegin(); it != fs_.files.cend(); ++it)
            for (std::int64_t at = 0; at + R <= it.value().size(); at += R) {
                if (it.key() == path && at < to && at + R > from) continue;  // about to change
                double d;
                std::memcpy(&d, it.value().constData() + at, sizeof d);
                left.erase(d);
            }
        if (!left.empty()) {
            ADD_FAILURE() << "changing bytes " << from << "-" << to << " of " << path.toStdString()
                          << " could lose day " << *left.begin();
            required_.clear();  // one report is enough
        }
    }
    MemFiles& fs_;
    std::set<double> required_;
};

QByteArray Records(const pv::DayRecord& tmpl, const std::vector<double>& dates) {
    QByteArray out;
    for (double d : dates) {
        pv::DayRecord day = pvtest::Day(tmpl, d);
        out.append(reinterpret_cast<const char*>(&day), sizeof day);
    }
    return out;
}

std::vector<double> DatesOf(const QByteArray& bytes) {
    std::vector<double> out;
    for (qsizetype at = 0; at + R <= bytes.size(); at += R) {
        double d;
        std::memcpy(&d, bytes.constData() + at, sizeof d);
        out.push_back(d);
    }
    return out;
}

class Moves : public ::testing::Test {
  protected:
    Moves() { pv::BuildTemplate(*tmpl, 9, 20, 0); }
    MemFiles fs;
    pv::DbState db{fs};  // every operation goes to the files in memory
    std::unique_ptr<pv::DayRecord> tmpl = std::make_unique<pv::DayRecord>();
};

struct MoveCase {
    const char* name;
    std::int64_t records, from, to, count;
};
// A failed case is shown by its name.
void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.name;
}

class MoveCases : public Moves, public ::testing::WithParamInterface<MoveCase> {};

// Blocks of many records give the file that moving one record at a time gives, and no write
// ever covers a record that has not reached its new place.
TEST_P(MoveCases, SameFileAsOneByOneAndSafeAtEveryWrite) {
    const MoveCase& c = GetParam();
    std::vector<double> dates;
    for (std::int64_t i = 0; i < c.records; ++i) dates.push_back(kToday + i);
    fs.files["f"] = Records(*tmpl, dates);

    QByteArray expected = fs.files["f"];
    std::vector<char> one(R);
    const std::int64_t shift = c.to - c.from;
    for (std::int64_t k = 0; k < c.count; ++k) {
        std::int64_t i = shift > 0 ? c.from + c.count - 1 - k : c.from + k;
        std::memcpy(one.data(), expected.constData() + i * R, R);
        if (expected.size() < (i + shift + 1) * R) expected.resize((i + shift + 1) * R, '\0');
        std::memcpy(expected.data() + (i + shift) * R, one.data(), R);
    }

    // Records in front of the moved ones that the move overwrites are the caller's to lose.
    std::set<double> required;
    for (std::int64_t i = 0; i < c.records; ++i)
        if (i >= c.from || i < std::min(c.from, c.to)) required.insert(kToday + i);
    {
        Guard guard(fs, required);
        auto file = fs.Open("f", pv::OpenMode::ReadWrite);
        pv::MoveRecords(*file, c.from, c.to, c.count);
        EXPECT_EQ(guard.checks > 0, c.from != c.to);
    }
    EXPECT_TRUE(fs.files["f"] == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveCases,
                         ::testing::Values(MoveCase{"OneTowardsTheEnd", 320, 0, 1, 320},
                                           MoveCase{"FewTowardsTheEnd", 320, 10, 14, 310},
                                           MoveCase{"FarTowardsTheEnd", 200, 0, 170, 200},
                                           MoveCase{"OneTowardsTheStart", 320, 1, 0, 319},
                                           MoveCase{"FewTowardsTheStart", 320, 40, 37, 280},
                                           MoveCase{"FarTowardsTheStart", 360, 170, 0, 190},
                                           MoveCase{"Nothing", 10, 3, 3, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole preparation and an insertion, under the same guard.
TEST_F(Moves, PreparationAndInsertionAreSafeAtEveryWrite) {
    auto group = std::make_unique<pv::Group>();
    group->Db = &db;
    group->Alias = "Mem";
    group->Name = "db.pvd";
    group->Template = *tmpl;
    group->CountArc = 1000;
    std::vector<double> dates;
    for (int i = 0; i < 200; ++i)
        dates.push_back(kToday - 120 + i + (i > 20) * 2 + (i > 90) * 3 + (i > 150) * 1);
    std::set<double> required(dates.begin(), dates.end());

    for (int count : {1000, 30}) {  // only gaps; gaps and archiving
        fs.files.clear();
        fs.files["db.pvd"] = Records(*tmpl, dates);
        group->Count = count;
        Guard guard(fs, required);
        pv::PrepareDatabase(*group, kToday);
        EXPECT_GT(guard.checks, 10) << "Count " << count;
    }
    std::vector<double> all = DatesOf(fs.files["db.arc"]);
    for (double d : DatesOf(fs.files["db.pvd"])) all.push_back(d);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1);

    fs.files["db.pvd"] = Records(*tmpl, dates);
    group->CanPrepend = 1;
    Guard guard(fs, required);
    pv::Request r{};
    r.Date = kToday - 500;
    EXPECT_EQ(pv::ApplyChange(*group, 99, 0, r), 0);
    EXPECT_EQ(DatesOf(fs.files["db.pvd"]).size(), dates.size() + 1);
}

}  // namespace
