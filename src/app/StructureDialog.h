// The DB Structure dialog: how one group's days divide between its archive and database files,
// a slider to move the split, pickers for the first and last day to keep, and Apply, which
// restructures both files (db/Restructure) and closes.
//
// The pickers keep their order however a date changes: a start later than the end takes the
// end's date, an end earlier than the start the start's, each with a beep. The calendar pop-up
// is looked at when it closes (so that paging through it is free), a typed date when its editing
// ends, and a step (the wheel, the arrow keys) at once. Apply checks the plan again before any
// file is touched.
#pragma once

#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSlider>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ThreadAnnotations.h"

namespace pv {

struct RestructureJob;

class StructureDialog : public QDialog {
    Q_OBJECT
  public:
    // The database path, the archive limit and the database limit, and the prefixes of the
    // three count labels, handed over before the files are read.
    StructureDialog(QString dbPath, std::int32_t maxArchive, std::int32_t maxDatabase,
                    const QString& dbCountText, const QString& archiveCountText,
                    const QString& allCountText, QWidget* parent = nullptr);

    QLabel* archiveCountLabel;
    QLabel* databaseCountLabel;
    QLabel* allCountLabel;
    QLabel* maxArchiveLabel;
    QLabel* currentDateLabel;
    QLabel* splitLabel;
    QSlider* splitSlider;
    QDateEdit* beginPicker;
    QDateEdit* endPicker;
    QPushButton* cancelButton;
    QCheckBox* copyCheck;
    QPushButton* applyButton;

    QString DBPath GUARDED_BY(kUiThread);
    std::int32_t MaxArchive GUARDED_BY(kUiThread);
    std::int32_t MaxDatabase GUARDED_BY(kUiThread);
    std::int32_t ArchiveCount GUARDED_BY(kUiThread) = 0;
    std::int32_t DBCount GUARDED_BY(kUiThread) = 0;
    std::vector<double> RecordDates GUARDED_BY(kUiThread);
    // The indices into RecordDates of the records whose date is no day (IsRealDay): a damaged
    // record. They are left out like null dates: no picker takes their date, and Restructure
    // drops them.
    std::vector<std::size_t> NoDayRecords GUARDED_BY(kUiThread);
    double ArchiveFirstDate GUARDED_BY(kUiThread) = 0;
    double DBFirstDate GUARDED_BY(kUiThread) = 0;
    double DBLastDate GUARDED_BY(kUiThread) = 0;

    // Sizes the right-aligned labels to their texts once these are set.
    void PlaceLabels() REQUIRES(kUiThread);

    static QDate DateOfDay(double day);
    static double DayOfDate(const QDate& date);
    // The locale of the pickers and their calendars: the interface's language, so that the
    // calendar's month and day names read as the rest of the dialog does.
    static QLocale InterfaceLocale();

  public slots:
    void splitMoved(int position);
    void beginPicked();
    void endPicked();
    void pickerChanged();
    void cancelClicked();
    void applyClicked();

  protected:
    void reject() override { cancelClicked(); }
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnCreate(const QString& dbCountText, const QString& archiveCountText,
                  const QString& allCountText);
    void PlaceSplitLabel(int position) REQUIRES(kUiThread);
    void FindFirstAndLastDays(std::size_t firstOfDatabase) REQUIRES(kUiThread);
    void WarnOfNoDayRecords() REQUIRES(kUiThread);
    // The first real day at index or after it in RecordDates; none when there is none.
    std::optional<double> RealDayFrom(std::size_t index) const REQUIRES(kUiThread);
    void SetWarning(bool on) REQUIRES(kUiThread);
    // Apply's own check of the plan, on the files as they are now; false (and the administrator
    // told why) when it must not run.
    bool PlanIsSound(const RestructureJob& job, double begin, double end) REQUIRES(kUiThread);

    QWidget* beginPopup GUARDED_BY(kUiThread) = nullptr;
    QWidget* endPopup GUARDED_BY(kUiThread) = nullptr;
};

}  // namespace pv
