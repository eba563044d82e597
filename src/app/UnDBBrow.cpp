/*
 * Lets the user choose where a list of day records is cut between an archive and a database file,
 * then runs Restructure with that choice. The constructor builds and connects the controls and
 * calls OnCreate, which reads the dates of both files into RecordDates, archive first. The slider
 * position is an index into that list and marks the first record of the database part.
 * TrackBar1Change turns it into dates for the pickers, and Button2Click reads slider and pickers
 * back into a RestructureJob. Filling the controls runs the same slots as user input, so OnCreate
 * resets the button and the warning colour last.
 */
#include "app/UnDBBrow.h"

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

namespace pv {
namespace {

// Day numbers count from this date: 0 is 30 December 1899 and 45292 is 1 January 2024. The
// fraction is the time of day.
const QDate kDayZero(1899, 12, 30);

// NaN and infinity become day 0, because DayText and DateOfDay cast the result to an integer and
// that cast is undefined for them. The fraction is cut off: 45292.75 gives 45292.
double WholeDay(double date) {
    return std::isfinite(date) ? std::trunc(date) : 0.0;
}

QString DayText(double date) {
    return ShortDateText(DayNumberToLocalTime(static_cast<std::int32_t>(WholeDay(date))));
}

// The dates of every whole record of a file, in file order; false when it could not be read.
std::int32_t ReadDates(const QString& path, std::vector<double>& dates) {
    // Dates are appended, so the second call in OnCreate continues the list begun by the first.
    File f = File::OpenExclusive(path, OpenMode::Read);
    // The integer division leaves out an incomplete record at the end of the file.
    const auto count = static_cast<std::int32_t>(f.Size() / kDayRecordSize);
    for (std::int32_t k = 0; k < count; ++k) {
        double d;
        f.ReadExactAt(k * kDayRecordSize, &d, sizeof d);
        dates.push_back(d);
    }
    return count;
}

}  // namespace

QDate TFormBrowser::DateOfDay(double day) {
    return kDayZero.addDays(static_cast<qint64>(WholeDay(day)));
}

double TFormBrowser::DayOfDate(const QDate& date) {
    return static_cast<double>(kDayZero.daysTo(date));
}

TFormBrowser::TFormBrowser(QString dbPath, std::int32_t maxArchive, std::int32_t maxDatabase,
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
    Label2 = label("Label2", 8, 8);
    Label1 = label("Label1", 8, 28);
    Label3 = label("Label3", 8, 48);
    Label8 = label("Label8", 300, 8);
    Label8->setAlignment(Qt::AlignRight);
    Label7 = label("Label7", 300, 28);
    Label7->setAlignment(Qt::AlignRight);
    Label6 = label("Label6", 8, 76);

    TrackBar1 = new QSlider(Qt::Horizontal, this);
    TrackBar1->setObjectName("TrackBar1");
    TrackBar1->setTickPosition(QSlider::NoTicks);
    TrackBar1->setGeometry(8, 96, 479, 24);
    TrackBar1->setStyleSheet("QSlider::handle:horizontal { width: 16px; }");

    const QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
    const auto picker = [this, &format](const char* name, int x) {
        auto* p = new QDateEdit(this);
        p->setObjectName(name);
        // Has to be set before calendarWidget() is used below, which returns null without the
        // popup.
        p->setCalendarPopup(true);
        p->setDisplayFormat(format);
        // No earlier day can be picked, so DayOfDate does not go negative for a picker's date.
        p->setMinimumDate(kDayZero);
        p->setGeometry(x, 126, 120, 24);
        return p;
    };
    Label4 = picker("Label4", 8);
    Label5 = picker("Label5", 367);

    Button1 = new QPushButton("Cancel", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(8, 166, 90, 28);
    CheckBox1 = new QCheckBox("Create copy of Database", this);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setGeometry(130, 170, 240, 22);
    CheckBox1->setChecked(true);
    Button2 = new QPushButton("Restructure", this);
    Button2->setObjectName("Button2");
    Button2->setGeometry(397, 166, 90, 28);
    for (QPushButton* b : {Button1, Button2}) b->setAutoDefault(false);

    connect(TrackBar1, &QSlider::valueChanged, this, &TFormBrowser::TrackBar1Change);
    connect(Label4, &QDateEdit::dateChanged, this, &TFormBrowser::Label4Change);
    connect(Label5, &QDateEdit::dateChanged, this, &TFormBrowser::Label4Change);
    // Queued, so the check runs from the event loop, after the direct handlers of the click have
    // finished with the picker.
    connect(Label4->calendarWidget(), &QCalendarWidget::clicked, this, &TFormBrowser::Label4CloseUp,
            Qt::QueuedConnection);
    connect(Label5->calendarWidget(), &QCalendarWidget::clicked, this, &TFormBrowser::Label5CloseUp,
            Qt::QueuedConnection);
    connect(Button1, &QPushButton::clicked, this, &TFormBrowser::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TFormBrowser::Button2Click);

    OnCreate(dbCountText, archiveCountText, allCountText);
}

// A read error is reported and the dialog still opens, with the counts reached until then. A
// missing archive file counts as an empty archive.
void TFormBrowser::OnCreate(const QString& dbCountText, const QString& archiveCountText,
                              const QString& allCountText) {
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
    // Without archive records the days to keep start with the first one in the database.
    if (ArchiveCount == 0) ArchiveFirstDate = DBFirstDate;

    Label2->setText(archiveCountText + QString::number(ArchiveCount));
    Label1->setText(dbCountText + QString::number(DBCount));
    Label3->setText(allCountText + QString::number(ArchiveCount + DBCount));
    for (QLabel* l : {Label2, Label1, Label3}) l->adjustSize();

    if (ArchiveCount + DBCount < 2) {
        TrackBar1->setVisible(false);
        Label4->setVisible(false);
        Label5->setVisible(false);
        Label6->setVisible(false);
    }
    // The range comes before the value, since a slider clamps its value to the range. With 300
    // archive and 65 database records it runs from 0 to 364 and starts at 300, the first database
    // record.
    TrackBar1->setRange(0, std::max(0, ArchiveCount + DBCount - 1));
    TrackBar1->setValue(ArchiveCount);
    // The records now in the archive: the slider's marked range.
    TrackBar1->setToolTip(QString("0 - %1").arg(ArchiveCount));
    // setValue sends no signal when the value stays the same, as with an empty archive, so the
    // label is placed here too.
    if (TrackBar1->maximum() > 0) PlaceLabel6(TrackBar1->value());
    Label6->setText(DayText(DBFirstDate));
    Label6->adjustSize();
    Label4->setDate(DateOfDay(ArchiveFirstDate));
    Label5->setDate(DateOfDay(DBLastDate));
    // These two come last, because setValue and setDate above can enable the button and colour the
    // picker through their slots.
    Button2->setEnabled(false);
    SetWarning(false);
}

void TFormBrowser::PlaceLabels() {
    for (QLabel* l : {Label8, Label7}) {
        l->adjustSize();
        l->move(width() - 8 - l->width(), l->y());
    }
}

// The label follows the slider handle, 20 pixels to the left: with maximum 364, position 182 gives
// 0.5 * 479 + 8 - 20 = 227.5, cut to 227. A maximum of 0 returns early, as it would be the
// divisor.
void TFormBrowser::PlaceLabel6(int position) {
    const double max = TrackBar1->maximum();
    if (max <= 0) return;
    const double x = position / max * TrackBar1->width() + TrackBar1->x() - 20;
    Label6->move(static_cast<int>(x), Label6->y());
}

void TFormBrowser::SetWarning(bool on) {
    QPalette palette = Label4->palette();
    palette.setColor(QPalette::Base,
                     on ? QColor(Qt::red) : QApplication::palette().color(QPalette::Base));
    Label4->setPalette(palette);
    Label4->setProperty("warning", on);
}

// The day shown is that of the first record that would go to the database. Each move also puts the
// end picker back on the last day, replacing a date picked by hand.
void TFormBrowser::TrackBar1Change(int position) {
    Button2->setEnabled(true);
    PlaceLabel6(position);
    if (position >= 0 && position < static_cast<int>(RecordDates.size()))
        Label6->setText(DayText(RecordDates[static_cast<std::size_t>(position)]));
    Label6->adjustSize();
    if (position < MaxArchive) {
        Label4->setDate(DateOfDay(ArchiveFirstDate));
    } else {
        // The oldest day that still fits into the archive.
        const auto at = static_cast<std::size_t>(position - MaxArchive);
        // With a limit of 100 and position 130, index 30 is taken: records 30 to 129 fill the
        // archive and the older 30 fall before the start date.
        if (at < RecordDates.size()) Label4->setDate(DateOfDay(RecordDates[at]));
        SetWarning(true);
    }
    Label5->setDate(DateOfDay(DBLastDate));
}

// The picker just used gives way: a start after the end is set to the end, so one single day is
// the shortest range. Label5CloseUp does the same from the other side.
void TFormBrowser::Label4CloseUp() {
    if (Label4->date() > Label5->date()) {
        Label4->setDate(Label5->date());
        QApplication::beep();
    }
}

void TFormBrowser::Label5CloseUp() {
    if (Label5->date() < Label4->date()) {
        Label5->setDate(Label4->date());
        QApplication::beep();
    }
}

void TFormBrowser::Label4Change() {
    Button2->setEnabled(true);
}

void TFormBrowser::Button1Click() {
    done(QDialog::Rejected);
}

// Success closes the dialog with Accepted. After a failure it stays open with its settings, so the
// user can try again or cancel.
void TFormBrowser::Button2Click() {
    const int position = TrackBar1->value();
    if (position < 0 || position >= static_cast<int>(RecordDates.size())) return;
    double split = RecordDates[static_cast<std::size_t>(position)];
    const double begin = DayOfDate(Label4->date());
    const double end = DayOfDate(Label5->date());
    // The split is moved into the picked range. The second test has the last word: with begin and
    // end both 45292 the split becomes 45291.
    if (split < begin) split = begin;
    if (split >= end) split = end - 1;

    RestructureJob job;
    job.DBPath = DBPath;
    job.MaxArchive = MaxArchive;
    job.MaxDatabase = MaxDatabase;
    job.SplitDate = split;
    job.MakeCopy = CheckBox1->isChecked();
    // The server goes on writing days while this dialog is open. A picker the administrator
    // left where it opened is no cut: days added since in front of the first day or behind the
    // last one are kept, where the shown dates would drop them. With no such day the result is
    // the same.
    job.BeginDate = begin == WholeDay(ArchiveFirstDate) ? std::min(begin, 10.0) : begin;
    // A last day of 45657 left as it was is sent as infinity, while a picked 45600 is sent as
    // 45600.
    job.EndDate = end == WholeDay(DBLastDate) ? std::numeric_limits<double>::infinity() : end;
    RestructureResult result;
    try {
        result = Restructure(job);
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (result.Reordered && result.DatabaseRecords > 1) {
        // The two texts below are not fetched through Msg, so the language in use is found by
        // comparing one Msg row with its Russian text.
        const bool russian = Msg(42) == QString::fromUtf8(kMessagesRussianUtf8[42]);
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
