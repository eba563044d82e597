#include "app/StructureDialog.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "app/Dialogs.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/PrepareAndRecover.h"
#include "db/Records.h"
#include "db/Restructure.h"
#include "db/RestructureLog.h"
#include "net/NetState.h"
#include "platform/Clock.h"
#include "platform/File.h"

namespace pv {
namespace {

const QDate kDayZero(1899, 12, 30);

double WholeDay(double date) {
    return std::isfinite(date) ? std::trunc(date) : 0.0;
}

bool RussianTexts() {
    return Msg(Row::WarningCaption) == QString::fromUtf8(kMessagesRussianUtf8[42]);
}

// A date that is no day is shown as what it is, never converted into one; the null date shows
// as the day it stands for, as ever.
QString DayText(double date) {
    const bool null = std::isfinite(date) && std::trunc(date) == 0;
    if (!IsRealDay(date) && !null)
        return RussianTexts() ? QString::fromUtf8("ошибка даты") : QString("corrupt");
    return ShortDateText(DayNumberToLocalTime(static_cast<std::int32_t>(WholeDay(date))));
}

// The pickers show their dates as the labels beside them do, in the locale's short date format;
// a format Qt cannot copy leaves them in the toolkit's own short format for the locale.
QString PickerDateFormat() {
    const QString format = QtDateFormat(ShortDateFormat());
    return format.isEmpty() ? QLocale::system().dateFormat(QLocale::ShortFormat) : format;
}

// A picker that says when a step changed its date: the wheel, the arrow keys and Page Up/Down
// on the edit all step, and a step is a finished change, unlike a keystroke while typing.
class DatePicker : public QDateEdit {
  public:
    using QDateEdit::QDateEdit;
    std::function<void()> onStep;
    void stepBy(int steps) override {
        QDateEdit::stepBy(steps);
        if (onStep) onStep();
    }
};

// The dates of every whole record of a file, in file order, and their number; throws when the
// file cannot be read.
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
    // A date that is no day reads as the null date: its whole part may not fit any integer.
    return kDayZero.addDays(IsRealDay(day) ? static_cast<qint64>(day) : 0);
}

double StructureDialog::DayOfDate(const QDate& date) {
    return static_cast<double>(kDayZero.daysTo(date));
}

QLocale StructureDialog::InterfaceLocale() {
    if (RussianTexts()) return QLocale(QLocale::Russian, QLocale::Russia);
    // An English interface keeps the machine's own English (its first day of the week), and
    // anything else reads English.
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::English || system.language() == QLocale::C) return system;
    return QLocale(QLocale::English, QLocale::UnitedStates);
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
    const QLocale locale = InterfaceLocale();
    const auto picker = [this, &format, &locale](const char* name, int x) {
        auto* p = new DatePicker(this);
        p->setObjectName(name);
        p->setLocale(locale);
        p->setCalendarPopup(true);
        p->setDisplayFormat(format);
        p->setMinimumDate(kDayZero);
        p->setGeometry(x, 126, 120, 24);
        p->calendarWidget()->setLocale(locale);
        return p;
    };
    DatePicker* begin = picker("beginPicker", 8);
    DatePicker* end = picker("endPicker", 367);
    begin->onStep = [this] { beginPicked(); };
    end->onStep = [this] { endPicked(); };
    beginPicker = begin;
    endPicker = end;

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
    // The calendar closes by a click, by Return or Escape, or by a click outside it. Paging
    // through it has already set each date it showed, so the order is looked at on the close
    // itself, after the pop-up's own handling of it (which may put the opening date back).
    beginPopup = beginPicker->calendarWidget()->window();
    endPopup = endPicker->calendarWidget()->window();
    for (QWidget* popup : {beginPopup, endPopup}) popup->installEventFilter(this);
    connect(beginPicker, &QDateEdit::editingFinished, this, &StructureDialog::beginPicked);
    connect(endPicker, &QDateEdit::editingFinished, this, &StructureDialog::endPicked);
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
        if (FileExists(archive)) ArchiveCount = ReadDates(archive, RecordDates);
        DBCount = ReadDates(DBPath, RecordDates);
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
    }
    FindFirstAndLastDays(static_cast<std::size_t>(ArchiveCount));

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
    WarnOfNoDayRecords();
}

// The first and last days shown are real days: a damaged record at either end of a file would
// open a picker at the null date, and Apply would then cut every day behind it.
void StructureDialog::FindFirstAndLastDays(std::size_t firstOfDatabase) {
    NoDayRecords.clear();
    bool archiveDay = false, databaseDay = false;
    for (std::size_t i = 0; i < RecordDates.size(); ++i) {
        const double d = RecordDates[i];
        if (!IsRealDay(d)) {
            NoDayRecords.push_back(i);
        } else if (i < firstOfDatabase) {
            if (!archiveDay) ArchiveFirstDate = d;
            archiveDay = true;
        } else {
            if (!databaseDay) DBFirstDate = d;
            DBLastDate = d;
            databaseDay = true;
        }
    }
    if (!archiveDay) ArchiveFirstDate = DBFirstDate;
}

// Names the records left out, in the files' own numbering (the first record is 1), so that the
// administrator can find them in a copy.
void StructureDialog::WarnOfNoDayRecords() {
    if (NoDayRecords.empty()) return;
    constexpr std::size_t kNamed = 10;
    const bool russian = RussianTexts();
    QStringList named;
    for (std::size_t k = 0; k < NoDayRecords.size() && k < kNamed; ++k) {
        const std::size_t i = NoDayRecords[k];
        const bool inArchive = i < static_cast<std::size_t>(ArchiveCount);
        const std::size_t number =
            inArchive ? i + 1 : i + 1 - static_cast<std::size_t>(ArchiveCount);
        const QString file = russian ? QString::fromUtf8(inArchive ? "архив" : "база данных")
                                     : QString(inArchive ? "archive" : "database");
        named << QString("%1 %2 (%3)").arg(file).arg(number).arg(RecordDates[i]);
    }
    if (NoDayRecords.size() > kNamed)
        named << (russian ? QString::fromUtf8("и ещё %1") : QString("and %1 more"))
                     .arg(NoDayRecords.size() - kNamed);
    if (russian)
        Prompts().MessageBox(
            QString::fromUtf8("Записи без правильной даты пропускаются: ") + named.join(", "),
            QString::fromUtf8("Внимание!"), BoxButtons::Ok, BoxAnswer::Ok);
    else
        Prompts().MessageBox("Records without a valid date are left out: " + named.join(", "),
                             "Warning!", BoxButtons::Ok, BoxAnswer::Ok);
}

std::optional<double> StructureDialog::RealDayFrom(std::size_t index) const {
    for (std::size_t i = index; i < RecordDates.size(); ++i)
        if (IsRealDay(RecordDates[i])) return RecordDates[i];
    return std::nullopt;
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
        // The oldest day that still fits into the archive; a damaged record there is left
        // out, and the next real day is that day.
        const auto at = static_cast<std::size_t>(position - MaxArchive);
        if (std::optional<double> day = RealDayFrom(at)) beginPicker->setDate(DateOfDay(*day));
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

bool StructureDialog::eventFilter(QObject* watched, QEvent* event) {
    AssertUiThread();
    if (event->type() == QEvent::Hide && (watched == beginPopup || watched == endPopup)) {
        const bool begin = watched == beginPopup;
        QMetaObject::invokeMethod(
            this, [this, begin] { begin ? beginPicked() : endPicked(); }, Qt::QueuedConnection);
    }
    return QDialog::eventFilter(watched, event);
}

void StructureDialog::pickerChanged() {
    AssertUiThread();
    applyButton->setEnabled(true);
}

void StructureDialog::cancelClicked() {
    AssertUiThread();
    done(QDialog::Rejected);
}

// Restructure carries out whatever it is given, and a plan that keeps no day empties both files
// of the group. The pickers keep their order on every way a date changes, and this check stands
// behind them, on the files as they are now (the server may have added days since the dialog
// opened): a start after the end is put right as the pickers would put it, for the
// administrator to look at, and a plan that would leave the group no day is refused. Either
// way no file is touched and the dialog stays open. Files out of order are only sorted, whatever
// the pickers say, and pass.
bool StructureDialog::PlanIsSound(const RestructureJob& job, double begin, double end) {
    std::vector<double> merged;
    try {
        const QString archive = ArchivePath(DBPath);
        if (FileExists(archive)) ReadDates(archive, merged);
        ReadDates(DBPath, merged);
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
        return false;
    }
    const RestructurePreview preview = PreviewRestructure(merged, job);
    const bool russian = RussianTexts();
    if (!preview.Reordered && begin > end) {
        beginPicker->setDate(endPicker->date());
        QApplication::beep();
        Prompts().MessageBox(
            russian ? QString::fromUtf8("Начальная дата была позже конечной и теперь равна ей. "
                                        "Проверьте даты и повторите.")
                    : QString("The start date was after the end date and now takes the end "
                              "date. Check the dates and try again."),
            Msg(Row::WarningCaption), BoxButtons::Ok, BoxAnswer::Ok);
        return false;
    }
    if (preview.Archive.empty() && preview.Database.empty()) {
        Prompts().MessageBox(
            russian ? QString::fromUtf8("Начиная с %1 нет ни одного дня: группа осталась бы без "
                                        "дней. Ничего не изменено.")
                          .arg(DayText(begin))
                    : QString("There is no day on or after %1: the group would be left without "
                              "days. Nothing was changed.")
                          .arg(DayText(begin)),
            Msg(Row::WarningCaption), BoxButtons::Ok, BoxAnswer::Ok);
        return false;
    }
    return true;
}

void StructureDialog::applyClicked() {
    AssertUiThread();
    const int position = splitSlider->value();
    if (position < 0 || position >= static_cast<int>(RecordDates.size())) return;
    const double begin = DayOfDate(beginPicker->date());
    const double end = DayOfDate(endPicker->date());
    // The split on a damaged record: the next real day is the first that goes to the database.
    double split = RealDayFrom(static_cast<std::size_t>(position)).value_or(end);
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
    if (!PlanIsSound(job, begin, end)) return;
    RestructureResult result;
    try {
        result = Restructure(Net().db, job);
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (result.Reordered && result.DatabaseRecords > 1) {
        if (RussianTexts())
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
