#include "app/StructureDialog.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/Dialogs.h"
#include "core/Messages.h"
#include "db/Prepare.h"
#include "db/Records.h"
#include "db/Restructure.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/UiThread.h"

namespace pv {
namespace {

const QDate kDayZero(1899, 12, 30);

double WholeDay(double date) {
    return std::isfinite(date) ? std::trunc(date) : 0.0;
}

QString DayText(double date) {
    return ShortDateText(DayNumberToLocalTime(static_cast<std::int32_t>(WholeDay(date))));
}

// The pickers show their dates as the labels beside them do, in the locale's short date format;
// a format Qt cannot copy leaves them in the toolkit's own short format for the locale.
QString PickerDateFormat() {
    const QString format = QtDateFormat(ShortDateFormat());
    return format.isEmpty() ? QLocale::system().dateFormat(QLocale::ShortFormat) : format;
}

// The dates of every whole record of a file, in file order; false when it could not be read.
std::int32_t ReadDates(const QString& path, std::vector<double>& dates) {
    File f = File::OpenExclusive(path, OpenMode::Read);
    const auto count = static_cast<std::int32_t>(f.Size() / kDayRecordSize);
    for (std::int32_t k = 0; k < count; ++k) {
        double d;
        f.ReadExactAt(k * kDayRecordSize, &d, sizeof d);
        dates.push_back(d);
    }
    return count;
}

}  // namespace

QDate StructureDialog::DateOfDay(double day) {
    return kDayZero.addDays(static_cast<qint64>(WholeDay(day)));
}

double StructureDialog::DayOfDate(const QDate& date) {
    return static_cast<double>(kDayZero.daysTo(date));
}

StructureDialog::StructureDialog(QString dbPath, std::int32_t maxArchive, std::int32_t maxDatabase,
                                 const QString& dbCountText, const QString& archiveCountText,
                                 const QString& allCountText, QWidget* parent)
    : QDialog(parent), DBPath(std::move(dbPath)), MaxArchive(maxArchive), MaxDatabase(maxDatabase) {
    setObjectName("FormBrowser");
    setWindowTitle("DB Structure");
    setFixedSize(495, 202);
    setModal(true);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    const auto label = [this](const char* name, int x, int y) {
        auto* l = new QLabel(this);
        l->setObjectName(name);
        l->move(x, y);
        return l;
    };
    archiveCountLabel = label("archiveCountLabel", 8, 8);
    databaseCountLabel = label("databaseCountLabel", 8, 28);
    allCountLabel = label("allCountLabel", 8, 48);
    maxArchiveLabel = label("maxArchiveLabel", 300, 8);
    maxArchiveLabel->setAlignment(Qt::AlignRight);
    currentDateLabel = label("currentDateLabel", 300, 28);
    currentDateLabel->setAlignment(Qt::AlignRight);
    splitLabel = label("splitLabel", 8, 76);

    splitSlider = new QSlider(Qt::Horizontal, this);
    splitSlider->setObjectName("splitSlider");
    splitSlider->setTickPosition(QSlider::NoTicks);
    splitSlider->setGeometry(8, 96, 479, 24);
    splitSlider->setStyleSheet("QSlider::handle:horizontal { width: 16px; }");

    const QString format = PickerDateFormat();
    const auto picker = [this, &format](const char* name, int x) {
        auto* p = new QDateEdit(this);
        p->setObjectName(name);
        p->setCalendarPopup(true);
        p->setDisplayFormat(format);
        p->setMinimumDate(kDayZero);
        p->setGeometry(x, 126, 120, 24);
        return p;
    };
    beginPicker = picker("beginPicker", 8);
    endPicker = picker("endPicker", 367);

    cancelButton = new QPushButton("Cancel", this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setGeometry(8, 166, 90, 28);
    copyCheck = new QCheckBox("Create copy of Database", this);
    copyCheck->setObjectName("copyCheck");
    copyCheck->setGeometry(130, 170, 240, 22);
    copyCheck->setChecked(true);
    applyButton = new QPushButton("Restructure", this);
    applyButton->setObjectName("applyButton");
    applyButton->setGeometry(397, 166, 90, 28);
    for (QPushButton* b : {cancelButton, applyButton}) b->setAutoDefault(false);

    connect(splitSlider, &QSlider::valueChanged, this, &StructureDialog::splitMoved);
    connect(beginPicker, &QDateEdit::dateChanged, this, &StructureDialog::pickerChanged);
    connect(endPicker, &QDateEdit::dateChanged, this, &StructureDialog::pickerChanged);
    connect(beginPicker->calendarWidget(), &QCalendarWidget::clicked, this,
            &StructureDialog::beginPicked, Qt::QueuedConnection);
    connect(endPicker->calendarWidget(), &QCalendarWidget::clicked, this,
            &StructureDialog::endPicked, Qt::QueuedConnection);
    connect(cancelButton, &QPushButton::clicked, this, &StructureDialog::cancelClicked);
    connect(applyButton, &QPushButton::clicked, this, &StructureDialog::applyClicked);

    OnCreate(dbCountText, archiveCountText, allCountText);
}

void StructureDialog::OnCreate(const QString& dbCountText, const QString& archiveCountText,
                               const QString& allCountText) {
    AssertUiThread();
    RecordDates.clear();
    try {
        const QString archive = ArchivePath(DBPath);
        if (FileExists(archive)) {
            ArchiveCount = ReadDates(archive, RecordDates);
            if (ArchiveCount > 0) ArchiveFirstDate = RecordDates.front();
        }
        const std::size_t first = RecordDates.size();
        DBCount = ReadDates(DBPath, RecordDates);
        if (DBCount > 0) {
            DBFirstDate = RecordDates[first];
            DBLastDate = RecordDates.back();
        }
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
    }
    if (ArchiveCount == 0) ArchiveFirstDate = DBFirstDate;

    archiveCountLabel->setText(archiveCountText + QString::number(ArchiveCount));
    databaseCountLabel->setText(dbCountText + QString::number(DBCount));
    allCountLabel->setText(allCountText + QString::number(ArchiveCount + DBCount));
    for (QLabel* l : {archiveCountLabel, databaseCountLabel, allCountLabel}) l->adjustSize();

    if (ArchiveCount + DBCount < 2) {
        splitSlider->setVisible(false);
        beginPicker->setVisible(false);
        endPicker->setVisible(false);
        splitLabel->setVisible(false);
    }
    splitSlider->setRange(0, std::max(0, ArchiveCount + DBCount - 1));
    splitSlider->setValue(ArchiveCount);
    // The records now in the archive: the slider's marked range.
    splitSlider->setToolTip(QString("0 - %1").arg(ArchiveCount));
    if (splitSlider->maximum() > 0) PlaceSplitLabel(splitSlider->value());
    splitLabel->setText(DayText(DBFirstDate));
    splitLabel->adjustSize();
    beginPicker->setDate(DateOfDay(ArchiveFirstDate));
    endPicker->setDate(DateOfDay(DBLastDate));
    applyButton->setEnabled(false);
    SetWarning(false);
}

void StructureDialog::PlaceLabels() {
    for (QLabel* l : {maxArchiveLabel, currentDateLabel}) {
        l->adjustSize();
        l->move(width() - 8 - l->width(), l->y());
    }
}

void StructureDialog::PlaceSplitLabel(int position) {
    const double max = splitSlider->maximum();
    if (max <= 0) return;
    const double x = position / max * splitSlider->width() + splitSlider->x() - 20;
    splitLabel->move(static_cast<int>(x), splitLabel->y());
}

void StructureDialog::SetWarning(bool on) {
    QPalette palette = beginPicker->palette();
    palette.setColor(QPalette::Base,
                     on ? QColor(Qt::red) : QApplication::palette().color(QPalette::Base));
    beginPicker->setPalette(palette);
    beginPicker->setProperty("warning", on);
}

void StructureDialog::splitMoved(int position) {
    AssertUiThread();
    applyButton->setEnabled(true);
    PlaceSplitLabel(position);
    if (position >= 0 && position < static_cast<int>(RecordDates.size()))
        splitLabel->setText(DayText(RecordDates[static_cast<std::size_t>(position)]));
    splitLabel->adjustSize();
    if (position < MaxArchive) {
        beginPicker->setDate(DateOfDay(ArchiveFirstDate));
    } else {
        // The oldest day that still fits into the archive.
        const auto at = static_cast<std::size_t>(position - MaxArchive);
        if (at < RecordDates.size()) beginPicker->setDate(DateOfDay(RecordDates[at]));
        SetWarning(true);
    }
    endPicker->setDate(DateOfDay(DBLastDate));
}

void StructureDialog::beginPicked() {
    AssertUiThread();
    if (beginPicker->date() > endPicker->date()) {
        beginPicker->setDate(endPicker->date());
        QApplication::beep();
    }
}

void StructureDialog::endPicked() {
    AssertUiThread();
    if (endPicker->date() < beginPicker->date()) {
        endPicker->setDate(beginPicker->date());
        QApplication::beep();
    }
}

void StructureDialog::pickerChanged() {
    AssertUiThread();
    applyButton->setEnabled(true);
}

void StructureDialog::cancelClicked() {
    AssertUiThread();
    done(QDialog::Rejected);
}

void StructureDialog::applyClicked() {
    AssertUiThread();
    const int position = splitSlider->value();
    if (position < 0 || position >= static_cast<int>(RecordDates.size())) return;
    double split = RecordDates[static_cast<std::size_t>(position)];
    const double begin = DayOfDate(beginPicker->date());
    const double end = DayOfDate(endPicker->date());
    if (split < begin) split = begin;
    if (split >= end) split = end - 1;

    RestructureJob job;
    job.DBPath = DBPath;
    job.MaxArchive = MaxArchive;
    job.MaxDatabase = MaxDatabase;
    job.SplitDate = split;
    job.MakeCopy = copyCheck->isChecked();
    // The server goes on writing days while this dialog is open. A picker the administrator
    // left where it opened is no cut: days added since in front of the first day or behind the
    // last one are kept, where the shown dates would drop them. With no such day the result is
    // the same.
    job.BeginDate = begin == WholeDay(ArchiveFirstDate) ? std::min(begin, 10.0) : begin;
    job.EndDate = end == WholeDay(DBLastDate) ? std::numeric_limits<double>::infinity() : end;
    RestructureResult result;
    try {
        result = Restructure(job);
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (result.Reordered && result.DatabaseRecords > 1) {
        const bool russian =
            Msg(Row::WarningCaption) == QString::fromUtf8(kMessagesRussianUtf8[42]);
        if (russian)
            Prompts().MessageBox(
                "Произведена только коррекция последовательности записей. Повторите Restructure.",
                "Внимание!", BoxButtons::Ok, BoxAnswer::Ok);
        else
            Prompts().MessageBox(
                "The correction of sequence of records is made only. You need repeat Restructure.",
                "Warning!", BoxButtons::Ok, BoxAnswer::Ok);
    }
    done(QDialog::Accepted);
}

}  // namespace pv
