/*
 * Drives the dialog that divides a group's days between an archive file and a database file, using
 * simulated clicks and keys, and judges it by its widgets, the boxes the prompter recorded and the
 * records left on disk. A test writes both files, opens the dialog on them, moves the split slider
 * or the date pickers, and presses Apply or Cancel. The slider counts positions through archive
 * and database as one sequence, while the pickers set the first and last day to keep. Later tests
 * keep a server-side group on the same files, with an index loaded before the dialog changes them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QDir>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <cmath>
#include <limits>
#include <map>

#include "AdminFixture.h"
#include "app/StructureDialog.h"
#include "db/Days.h"
#include "db/GroupDatabase.h"
#include "db/Index.h"
#include "db/PrepareAndRecover.h"
#include "db/RestructureFixture.h"
#include "platform/Clock.h"

namespace pvtest {
namespace {

using pv::StructureDialog;

// Day numbers count whole days. DateOfDay maps 2958465 to 31 December 9999, so 45000 is 15 March
// 2023; the tests that step by months depend on where this base falls in the calendar.
constexpr double kBase = 45000;
// Tests name days by small offsets, so with one record a day from Day(1) on, Day(k) is the k-th
// record and sits at slider position k - 1.
double Day(double k) {
    return kBase + k;
}
// Builds the expected label text with the same short date format the dialog is compared against,
// so the tests hold no fixed date strings.
QString DayText(double k) {
    return pv::ShortDateText(pv::DayNumberToLocalTime(static_cast<std::int32_t>(Day(k))));
}

// Returns the title of the first record with exactly this date. Comparing doubles with == works
// because the tests use whole day numbers, which a double holds exactly. An absent day gives a
// visible marker, so a failed comparison shows that the record is gone and not merely untitled.
QString TitleOn(const Records& records, double date) {
    for (const QByteArray& r : records)
        if (DateOf(r) == date) return TitleOf(r);
    return "(missing)";
}

// Paths and helpers shared by the dialog tests; the directory and the prompter that collects
// message boxes come from the base fixture.
class StructureDialogTest : public AdminTest {
  protected:
    QString Db() const { return dir.File("group.pvd"); }
    QString Arc() const { return dir.File("group.arc"); }
    // An empty archive writes no file, and it does not remove one left from an earlier round. A
    // test that loops must delete the old archive itself if it wants the group to have none.
    void WriteFiles(const Records& archive, const Records& database) const {
        if (!archive.empty()) WriteRecords(Arc(), archive);
        WriteRecords(Db(), database);
    }
    // The default limit of 365 is above any archive these tests build, so it plays no part unless
    // a test passes a smaller one. The label texts are fetched on this call, so a test that
    // switches language does so before opening.
    std::unique_ptr<StructureDialog> Open(std::int32_t maxArchive = 365) {
        auto form = std::make_unique<StructureDialog>(
            Db(), maxArchive, 2000000, pv::Msg(pv::Row::DatabaseRecordTotal),
            pv::Msg(pv::Row::ArchiveRecordTotal), pv::Msg(pv::Row::AllRecordTotal));
        // Shown without a modal loop, so the test keeps control, sends its own input and reads
        // result() afterwards.
        form->show();
        return form;
    }
    // One press of the right arrow moves the split by one record: ten steps from position 100 end
    // at 110.
    static void Slide(StructureDialog& form, int steps) {
        for (int i = 0; i < steps; ++i) QTest::keyClick(form.splitSlider, Qt::Key_Right);
    }
    // Finds safety copies by the marker in their name, so the group's own two files are not
    // counted.
    QStringList Copies() const { return QDir(dir.Path()).entryList({"*_Copy_*"}, QDir::Files); }
};

// The calendar pop-up as the administrator meets it: opened by a click on the picker's arrow,
// keys typed into the window that has the keyboard.
QWidget* OpenCalendar(QDateEdit* picker) {
    // The drop-down arrow sits at the right edge of the picker; six pixels in, at half height,
    // lands on it.
    QTest::mouseClick(picker, Qt::LeftButton, {},
                      QPoint(picker->width() - 6, picker->height() / 2));
    // The calendar widget lives inside a pop-up window of its own, and that window is what opens,
    // closes and receives keys. The check below it is an EXPECT because a function that returns a
    // value cannot use ASSERT.
    QWidget* popup = picker->calendarWidget()->window();
    EXPECT_TRUE(popup->isVisible()) << "the calendar did not open";
    return popup;
}
void PressInCalendar(QWidget* popup, Qt::Key key, int times = 1) {
    // Keys go to the window and not to a chosen widget, so Qt routes them to whatever has the
    // focus, as it does for a real keyboard.
    for (int i = 0; i < times; ++i) QTest::keyClick(popup->windowHandle(), key);
}
// Looks the day grid up by the object name Qt gives it internally. The result is null if no child
// has that name, so callers check it before use.
QAbstractItemView* CalendarView(QDateEdit* picker) {
    return picker->calendarWidget()->findChild<QAbstractItemView*>("qt_calendar_calendarview");
}

TEST_F(StructureDialogTest, OpensOnTheFilesAndAppliesTheMovedSplit) {
    WriteFiles(Days(Day(1), Day(100), "arc"), Days(Day(101), Day(130), "db"));
    auto form = Open();
    EXPECT_EQ(form->windowTitle(), "DB Structure");
    EXPECT_EQ(form->size(), QSize(495, 202));
    EXPECT_EQ(form->archiveCountLabel->text(), "Total number of Archive records: 100");
    EXPECT_EQ(form->databaseCountLabel->text(), "Total number of Database records: 30");
    EXPECT_EQ(form->allCountLabel->text(), "Total number of all records: 130");
    // 100 archive and 30 database records fill positions 0 to 129. The value is the position of
    // the first database record: position 100 holds Day(101), which is the date the label shows.
    EXPECT_EQ(form->splitSlider->maximum(), 129);
    EXPECT_EQ(form->splitSlider->value(), 100);
    EXPECT_EQ(form->splitLabel->text(), DayText(101));
    EXPECT_EQ(form->beginPicker->date(), StructureDialog::DateOfDay(Day(1)));
    EXPECT_EQ(form->endPicker->date(), StructureDialog::DateOfDay(Day(130)));
    EXPECT_FALSE(form->applyButton->isEnabled());
    EXPECT_TRUE(form->copyCheck->isChecked());
    const int x100 = form->splitLabel->x();

    Slide(*form, 10);
    EXPECT_EQ(form->splitSlider->value(), 110);
    EXPECT_TRUE(form->applyButton->isEnabled());
    EXPECT_EQ(form->splitLabel->text(), DayText(111));
    // The label follows the handle: the value's share of the maximum, times the slider's width,
    // plus the slider's own offset, less 20 pixels. Writing 110.0 matters, since 110 / 129 in
    // integers would be 0.
    EXPECT_EQ(form->splitLabel->x(), static_cast<int>(110.0 / 129 * form->splitSlider->width() +
                                                      form->splitSlider->x() - 20));
    EXPECT_GT(form->splitLabel->x(), x100);
    EXPECT_FALSE(form->beginPicker->property("warning").toBool());
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_TRUE(prompter.boxes.empty());
    // Position 110 becomes the database's first record, so the 110 records before it, Day(1) to
    // Day(110), make up the archive.
    EXPECT_EQ(DatesOf(ReadRecords(Arc())), Range(Day(1), Day(110)));
    EXPECT_EQ(DatesOf(ReadRecords(Db())), Range(Day(111), Day(130)));
    EXPECT_EQ(Copies().size(), 1);
}

TEST_F(StructureDialogTest, TheArchiveLimitMovesTheStartDateAndTurnsItRed) {
    WriteFiles(Days(Day(1), Day(100), "arc"), Days(Day(101), Day(130), "db"));
    auto form = Open(50);
    // With the split at 110 and a limit of 50, the archive side may keep Day(61) to Day(110),
    // which is exactly 50 days. The start picker therefore moves to Day(61).
    Slide(*form, 10);
    EXPECT_EQ(form->beginPicker->date(), StructureDialog::DateOfDay(Day(61)));
    EXPECT_TRUE(form->beginPicker->property("warning").toBool());
    // Checks the colour itself as well as the property, since a property alone would not show that
    // the administrator sees red.
    EXPECT_EQ(form->beginPicker->palette().color(QPalette::Base), QColor(Qt::red));
    form->copyCheck->setChecked(false);
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    EXPECT_TRUE(ReadRecords(Arc()).empty());
    EXPECT_EQ(DatesOf(ReadRecords(Db())), Range(Day(60), Day(130)));
    EXPECT_TRUE(Copies().isEmpty());
}

TEST_F(StructureDialogTest, FewerThanTwoRecordsHideTheSliderAndPickers) {
    WriteFiles({}, {Rec(Day(1))});
    auto form = Open();
    // The form itself has been shown, so a child that is not visible was hidden by the dialog.
    // With one record there is no second position to move the split to.
    EXPECT_FALSE(form->splitSlider->isVisible());
    EXPECT_FALSE(form->beginPicker->isVisible());
    EXPECT_FALSE(form->endPicker->isVisible());
    EXPECT_FALSE(form->splitLabel->isVisible());
    EXPECT_FALSE(form->applyButton->isEnabled());
}

TEST_F(StructureDialogTest, AFileThatCannotBeReadIsReportedAndTheDialogOpensWithTheRest) {
    pv::AssertUiThread();
    WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
    int fd = ::open(Db().toLocal8Bit().constData(), O_RDONLY);
    // A flock belongs to the open file it was taken through, so this lock also shuts out a second
    // open in the same process. That lets the test play another program holding the database;
    // closing the descriptor releases it.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto form = Open();
    ::close(fd);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_TRUE(prompter.boxes[0].text.contains(Db()));
    // The archive was readable and keeps its ten records, while the locked database counts as
    // zero, so the total is 10 rather than an error.
    EXPECT_EQ(form->ArchiveCount, 10);
    EXPECT_EQ(form->DBCount, 0);
    EXPECT_EQ(form->allCountLabel->text(), "Total number of all records: 10");
}

// Closing the start's calendar with the keyboard, three months on and Return, is a close like a
// click: the start lies after the end and takes the end's date. Apply then keeps that day, and
// the copy keeps them all.
TEST_F(StructureDialogTest, TheCalendarClosedByKeyboardKeepsTheStartOnTheEnd) {
    for (int language : {pv::kEnglish, pv::kRussian}) {
        SCOPED_TRACE(language);
        pv::SelectLanguage(language);
        prompter.boxes.clear();
        // The first round leaves a safety copy behind. Without emptying the directory the second
        // language would find two copies and fail the count below.
        for (const QString& f : QDir(dir.Path()).entryList(QDir::Files)) QFile::remove(dir.File(f));
        WriteFiles(Days(Day(1), Day(30), "arc"), Days(Day(31), Day(56), "db"));
        auto form = Open();
        // Both dates are taken before the calendar is touched, because paging changes the start
        // picker at once.
        const QDate first = form->beginPicker->date(), last = form->endPicker->date();

        QWidget* popup = OpenCalendar(form->beginPicker);
        // The start is 16 March and the end, Day(56), is 10 May. Three pages on is 16 June, past
        // the end; the date stands there uncorrected until the calendar closes.
        PressInCalendar(popup, Qt::Key_PageDown, 3);
        EXPECT_EQ(form->beginPicker->date(), first.addMonths(3));  // past the last day
        PressInCalendar(popup, Qt::Key_Return);
        // Delivers what closing the calendar left in the event queue before the pickers are read.
        QApplication::processEvents();
        EXPECT_FALSE(popup->isVisible());
        EXPECT_EQ(form->beginPicker->date(), last);
        EXPECT_EQ(form->endPicker->date(), last);
        EXPECT_TRUE(form->applyButton->isEnabled());

        QTest::mouseClick(form->applyButton, Qt::LeftButton);
        EXPECT_EQ(form->result(), QDialog::Accepted);
        EXPECT_TRUE(prompter.boxes.empty()) << prompter.Texts().join("; ").toStdString();
        EXPECT_TRUE(ReadRecords(Arc()).empty());
        EXPECT_EQ(DatesOf(ReadRecords(Db())), (std::vector<double>{Day(56)}));
        ASSERT_EQ(Copies().size(), 1);
        // The single copy holds the records of both files, so the 55 days that Apply dropped can
        // still be found in it.
        EXPECT_EQ(DatesOf(ReadRecords(dir.File(Copies()[0]))), Range(Day(1), Day(56)));
    }
}

// Every way a date can change keeps the pickers in order: the start moved past the end takes
// the end's date, the end moved before the start the start's. Archive days 1-10, database days
// 11-20: a month either way crosses the other picker.
enum class Way { CalendarKeys, CalendarEscape, CalendarClick, Typing, Wheel, ArrowKey };

// One way of changing a date, applied to one of the two pickers; the name also becomes part of the
// test's name.
struct WayCase {
    const char* name;
    Way way;
    bool start;  // the start moves later, else the end moves earlier
};

// GoogleTest finds this overload through the namespace of WayCase, so it must stay in that
// namespace. Without it a failing case would be printed as raw bytes.
void PrintTo(const WayCase& c, std::ostream* os) {
    *os << c.name;
}

class DateChanges : public StructureDialogTest, public ::testing::WithParamInterface<WayCase> {};

// The picker under test is pushed one month across the other, which must stay put; the pushed one
// must end on the same date. For the start that is 16 March to 16 April against an end of 4 April,
// for the end 4 April to 4 March against a start of 16 March.
TEST_P(DateChanges, KeepTheStartOnOrBeforeTheEnd) {
    const WayCase c = GetParam();
    WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
    auto form = Open();
    QDateEdit* moved = c.start ? form->beginPicker : form->endPicker;
    QDateEdit* other = c.start ? form->endPicker : form->beginPicker;
    const QDate stays = other->date();
    const int months = c.start ? 1 : -1;
    const QDate crossing = moved->date().addMonths(months);
    // Guards the set-up: if other days or another base kept the month step from crossing, the case
    // would pass without testing the correction.
    ASSERT_TRUE(c.start ? crossing > stays : crossing < stays);

    switch (c.way) {
        case Way::CalendarKeys: {
            QWidget* popup = OpenCalendar(moved);
            PressInCalendar(popup, c.start ? Qt::Key_PageDown : Qt::Key_PageUp);
            PressInCalendar(popup, Qt::Key_Return);
            break;
        }
        case Way::CalendarEscape: {  // paging has already set the date
            QWidget* popup = OpenCalendar(moved);
            PressInCalendar(popup, c.start ? Qt::Key_PageDown : Qt::Key_PageUp);
            PressInCalendar(popup, Qt::Key_Escape);
            break;
        }
        case Way::CalendarClick: {
            QWidget* popup = OpenCalendar(moved);
            PressInCalendar(popup, c.start ? Qt::Key_PageDown : Qt::Key_PageUp);
            QAbstractItemView* view = CalendarView(moved);
            ASSERT_NE(view, nullptr);
            // After paging, the grid's selection is the date in the new month. Exactly one cell
            // must be selected, both for the index below to exist and for the click to land on the
            // intended day.
            const QModelIndexList selected = view->selectionModel()->selectedIndexes();
            ASSERT_EQ(selected.size(), 1);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              view->visualRect(selected[0]).center());
            EXPECT_FALSE(popup->isVisible());
            break;
        }
        case Way::Typing:  // the month typed over, as after a click on it
            moved->setSelectedSection(QDateTimeEdit::MonthSection);
            // The month is padded to two digits, such as 04 when the start moves to April, so the
            // section is filled completely and no further digit is awaited.
            QTest::keyClicks(moved, QString("%1").arg(crossing.month(), 2, 10, QChar('0')));
            EXPECT_EQ(moved->date(), crossing);  // no correction while the date is typed
            // Return ends the editing, and that is when the date is brought back to the other
            // picker's.
            QTest::keyClick(moved, Qt::Key_Return);
            break;
        case Way::Wheel: {
            // Wheel and arrow steps act on the current section, so the month has to be chosen
            // first; otherwise the step might move the date by a day and cross nothing.
            moved->setCurrentSection(QDateTimeEdit::MonthSection);
            const QPoint at = moved->rect().center();
            // An angle of 120 is one notch of a wheel. Its sign follows the direction, so the
            // start goes up one month and the end goes down one.
            QWheelEvent wheel(at, moved->mapToGlobal(at), QPoint(), QPoint(0, 120 * months),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(moved, &wheel);
            break;
        }
        case Way::ArrowKey:
            moved->setCurrentSection(QDateTimeEdit::MonthSection);
            QTest::keyClick(moved, c.start ? Qt::Key_Up : Qt::Key_Down);
            break;
    }
    // Lets any correction that was queued run before the dates are compared.
    QApplication::processEvents();
    EXPECT_EQ(moved->date(), stays);
    EXPECT_EQ(other->date(), stays);
    EXPECT_TRUE(form->applyButton->isEnabled());
}

// Six ways for the start and the same six for the end. The names must be unique and free of
// spaces, because GoogleTest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(
    Ways, DateChanges,
    ::testing::Values(WayCase{"StartByCalendarKeys", Way::CalendarKeys, true},
                      WayCase{"StartByCalendarEscape", Way::CalendarEscape, true},
                      WayCase{"StartByCalendarClick", Way::CalendarClick, true},
                      WayCase{"StartByTyping", Way::Typing, true},
                      WayCase{"StartByWheel", Way::Wheel, true},
                      WayCase{"StartByArrowKey", Way::ArrowKey, true},
                      WayCase{"EndByCalendarKeys", Way::CalendarKeys, false},
                      WayCase{"EndByCalendarEscape", Way::CalendarEscape, false},
                      WayCase{"EndByCalendarClick", Way::CalendarClick, false},
                      WayCase{"EndByTyping", Way::Typing, false},
                      WayCase{"EndByWheel", Way::Wheel, false},
                      WayCase{"EndByArrowKey", Way::ArrowKey, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Apply looks at the plan again, on the files as they are then, and carries out none that starts
// after its end or keeps no day: the administrator is told, no file is touched, the dialog stays.
TEST_F(StructureDialogTest, ApplyRefusesAPlanThatWouldCutEveryDay) {
    // A plan Apply must refuse, with the box text it should give. Null texts select the message
    // that names the start day; that message is built below for Day(25), so another plan with null
    // texts would need the same start.
    struct Plan {
        const char* name;
        double start, end;
        const char* english;
        const char* russian;
        double startAfter;  // the start once refused
    };
    // The files end at Day(20). The first plan runs from 23 back to 20, so its start is pulled to
    // 20; the second, 25 to 30, is in order but holds no record, so its start stays at 25.
    const Plan plans[] = {
        {"start after the end", Day(23), Day(20),
         "The start date was after the end date and now takes the end date. Check the dates and "
         "try again.",
         "Начальная дата была позже конечной и теперь равна ей. Проверьте даты и повторите.",
         Day(20)},
        {"no day on or after the start", Day(25), Day(30), nullptr, nullptr, Day(25)},
    };
    for (int language : {pv::kEnglish, pv::kRussian}) {
        pv::SelectLanguage(language);
        for (const Plan& plan : plans) {
            SCOPED_TRACE(std::string(plan.name) + (language == pv::kRussian ? " ru" : " en"));
            prompter.boxes.clear();
            WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
            // Whole files are kept as bytes, so even a rewrite with equal records but different
            // content would be noticed.
            const QByteArray db = pv::ReadWholeFile(Db()), arc = pv::ReadWholeFile(Arc());
            auto form = Open();
            // Set as only the program itself can: each picker's own rule would put it right.
            form->endPicker->setDate(StructureDialog::DateOfDay(plan.end));
            form->beginPicker->setDate(StructureDialog::DateOfDay(plan.start));
            QTest::mouseClick(form->applyButton, Qt::LeftButton);

            ASSERT_EQ(prompter.boxes.size(), 1u);
            const QString want =
                plan.english
                    ? QString::fromUtf8(language == pv::kRussian ? plan.russian : plan.english)
                : language == pv::kRussian
                    ? QString::fromUtf8(
                          "Начиная с %1 нет ни одного дня: группа осталась бы без "
                          "дней. Ничего не изменено.")
                          .arg(DayText(25))
                    : QString(
                          "There is no day on or after %1: the group would be left without "
                          "days. Nothing was changed.")
                          .arg(DayText(25));
            EXPECT_EQ(prompter.boxes[0].text, want);
            EXPECT_EQ(prompter.boxes[0].caption,
                      language == pv::kRussian ? QString::fromUtf8("Внимание!") : "Warning!");
            EXPECT_TRUE(form->isVisible());
            // The refusal leaves the dialog open and not accepted, so the administrator can
            // correct the dates and press Apply again.
            EXPECT_NE(form->result(), QDialog::Accepted);
            EXPECT_EQ(form->beginPicker->date(), StructureDialog::DateOfDay(plan.startAfter));
            EXPECT_EQ(pv::ReadWholeFile(Db()), db);
            EXPECT_EQ(pv::ReadWholeFile(Arc()), arc);
            EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files).size(), 2);  // no copy, no scratch
        }
    }
}

// The check reads the files as Apply finds them: a day the server added after the start since
// the dialog opened makes the same plan one that keeps a day.
TEST_F(StructureDialogTest, ApplyChecksTheFilesAsTheyAreThen) {
    WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
    auto form = Open();
    // Until the new record arrives this is the plan refused in the test above: Day(25) to Day(30),
    // with the last record at Day(20).
    form->endPicker->setDate(StructureDialog::DateOfDay(Day(30)));
    form->beginPicker->setDate(StructureDialog::DateOfDay(Day(25)));
    Records database = Days(Day(11), Day(20), "db");
    // Written straight to the file behind the dialog's back. Apply can know of Day(26) just by
    // reading the file again, and since it is the sole day within the plan, nothing else remains.
    database.push_back(Rec(Day(26), "added"));
    WriteRecords(Db(), database);
    form->copyCheck->setChecked(false);
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    EXPECT_TRUE(prompter.boxes.empty()) << prompter.Texts().join("; ").toStdString();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_TRUE(ReadRecords(Arc()).empty());
    EXPECT_EQ(DatesOf(ReadRecords(Db())), (std::vector<double>{Day(26)}));
}

// The calendars speak the interface's language: month and day names, and the week's first day.
TEST_F(StructureDialogTest, TheCalendarsFollowTheInterfacesLanguage) {
    const char* const russianMonths[] = {"январь",   "февраль", "март",   "апрель",
                                         "май",      "июнь",    "июль",   "август",
                                         "сентябрь", "октябрь", "ноябрь", "декабрь"};
    const char* const englishMonths[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
    WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
    for (int language : {pv::kEnglish, pv::kRussian}) {
        SCOPED_TRACE(language);
        pv::SelectLanguage(language);
        auto form = Open();
        for (QDateEdit* picker : {form->beginPicker, form->endPicker}) {
            const bool russian = language == pv::kRussian;
            // Compares two truth values, so the English round asks merely that the locale is not
            // Russian, without fixing which English it is.
            EXPECT_EQ(picker->calendarWidget()->locale().language() == QLocale::Russian, russian);
            EXPECT_EQ(picker->locale().language() == QLocale::Russian, russian);
            QWidget* popup = OpenCalendar(picker);
            auto* month =
                picker->calendarWidget()->findChild<QToolButton*>("qt_calendar_monthbutton");
            ASSERT_NE(month, nullptr);
            // QDate counts months from 1, the arrays from 0.
            const int m = picker->date().month() - 1;
            // Both sides are lowered, so the test does not depend on whether a locale writes month
            // names with a capital.
            EXPECT_EQ(
                month->text().toLower(),
                QString::fromUtf8(language == pv::kRussian ? russianMonths[m] : englishMonths[m])
                    .toLower());
            // Closes this pop-up before the other picker's calendar is opened.
            PressInCalendar(popup, Qt::Key_Escape);
        }
    }
}

// The pickers read like the labels beside them: the locale's short date format (mm/dd/yy in the
// C locale the tests run in).
TEST_F(StructureDialogTest, PickersShowTheirDatesAsTheLabelsDo) {
    WriteFiles(Days(Day(1), Day(100), "arc"), Days(Day(101), Day(130), "db"));
    auto form = Open();
    EXPECT_EQ(form->splitLabel->text(), DayText(101));
    EXPECT_EQ(form->beginPicker->text(), DayText(1));
    EXPECT_EQ(form->endPicker->text(), DayText(130));
    Slide(*form, 10);
    EXPECT_EQ(form->splitLabel->text(), DayText(111));

    // What the label shows can be typed into the picker and means the same date.
    const QDate later = form->endPicker->date().addYears(1);
    // A round trip through day number and text. Day(130) is 23 July 2023, so the text a year later
    // ends in 24, and the picker must read those two digits as 2024.
    const QString typed = pv::ShortDateText(
        pv::DayNumberToLocalTime(static_cast<std::int32_t>(StructureDialog::DayOfDate(later))));
    form->endPicker->selectAll();
    // The selection covers the whole text, so the typed date replaces all its sections and not
    // just the current one.
    QTest::keyClicks(form->endPicker, typed);
    EXPECT_EQ(form->endPicker->date(), later) << typed.toStdString();
    EXPECT_EQ(form->endPicker->text(), typed);
}

TEST_F(StructureDialogTest, CancelTouchesNoFile) {
    WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
    const QByteArray db = pv::ReadWholeFile(Db()), arc = pv::ReadWholeFile(Arc());
    auto form = Open();
    // A pending change is made first, so Cancel has something to discard.
    Slide(*form, 3);
    QTest::mouseClick(form->cancelButton, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_EQ(pv::ReadWholeFile(Db()), db);
    EXPECT_EQ(pv::ReadWholeFile(Arc()), arc);
    // Two files means the archive and the database alone, with no safety copy or work file left
    // over.
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files).size(), 2);
}

TEST_F(StructureDialogTest, AFailingRestructureIsReportedAndTheDialogStaysOpen) {
    WriteFiles(Days(Day(1), Day(10), "arc"), Days(Day(11), Day(20), "db"));
    auto form = Open();
    Slide(*form, 3);
    // The lock is taken after the dialog has loaded, so opening succeeds and it is Apply that
    // meets the held archive.
    int fd = ::open(Arc().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another program holds the archive
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    ::close(fd);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_TRUE(prompter.boxes[0].text.contains(Arc()));
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(DatesOf(ReadRecords(Arc())), Range(Day(1), Day(10)));
}

TEST_F(StructureDialogTest, OutOfOrderFilesAreOnlySortedAndTheAdministratorIsWarned) {
    for (int language : {pv::kEnglish, pv::kRussian}) {
        pv::SelectLanguage(language);
        prompter.boxes.clear();
        // Four records out of date order and no archive. Sorted they are days 1, 3, 5 and 9.
        WriteFiles({}, {Rec(Day(5)), Rec(Day(3)), Rec(Day(9)), Rec(Day(1))});
        // The first round's Apply creates an archive holding Day(1), and writing an empty one does
        // not remove it. Left in place, it would give the second round an extra record.
        pv::DeleteFileIfExists(Arc());
        auto form = Open();
        form->endPicker->setDate(
            StructureDialog::DateOfDay(Day(3)));  // ignored: nothing is dropped
        form->copyCheck->setChecked(false);
        QTest::mouseClick(form->applyButton, Qt::LeftButton);
        // The split follows the end date to the day before it; only the end is not cut.
        EXPECT_EQ(DatesOf(ReadRecords(Arc())), (std::vector<double>{Day(1)}));
        // Days 5 and 9 lie after the chosen end of Day(3) and are kept all the same, because a run
        // that corrects the order drops nothing.
        EXPECT_EQ(DatesOf(ReadRecords(Db())), (std::vector<double>{Day(3), Day(5), Day(9)}));
        ASSERT_EQ(prompter.boxes.size(), 1u);
        if (language == pv::kEnglish) {
            EXPECT_EQ(prompter.boxes[0].text,
                      "The correction of sequence of records is made only. "
                      "You need repeat Restructure.");
            EXPECT_EQ(prompter.boxes[0].caption, "Warning!");
        } else {
            EXPECT_EQ(prompter.boxes[0].text,
                      QString::fromUtf8("Произведена только коррекция последовательности "
                                        "записей. Повторите Restructure."));
            EXPECT_EQ(prompter.boxes[0].caption, QString::fromUtf8("Внимание!"));
        }
    }
}

// A record whose date is no day, as only a damaged file holds it: the bytes of a real record
// with another date (the fixture's own record would turn the date into an integer).
QByteArray Damaged(double date) {
    QByteArray r = Rec(Day(0), "damaged");
    // The date is the first field of the record, so its bytes are replaced at the start. Copying
    // them raw keeps infinity and NaN exactly as given and leaves the rest of the record as it
    // was.
    std::memcpy(r.data(), &date, sizeof date);
    return r;
}

struct DamagedCase {
    const char* name;
    double date;
    bool inArchive;  // the archive's first record, else the database's last
};

void PrintTo(const DamagedCase& c, std::ostream* os) {
    *os << c.name;
}

// Reuses the dialog fixture and adds the damaged record as a parameter, so one body covers both
// ends of the sequence.
class DamagedDates : public StructureDialogTest,
                     public ::testing::WithParamInterface<DamagedCase> {};

// Archive days 1-100, database days 101-130, and one damaged record at an end of them: it is
// named, no picker takes its date, and Apply keeps every real day and drops it.
TEST_P(DamagedDates, AreNamedLeftOutAndCutNoDay) {
    pv::AssertUiThread();
    const DamagedCase c = GetParam();
    Records archive = Days(Day(1), Day(100), "arc"), database = Days(Day(101), Day(130), "db");
    if (c.inArchive)
        archive.insert(archive.begin(), Damaged(c.date));
    else
        database.push_back(Damaged(c.date));
    WriteFiles(archive, database);
    auto form = Open();
    EXPECT_EQ(form->beginPicker->date(), StructureDialog::DateOfDay(Day(1)));
    EXPECT_EQ(form->endPicker->date(), StructureDialog::DateOfDay(Day(130)));
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0].caption, "Warning!");
    // The message counts records from 1 within their own file: the one put in front of the archive
    // is number 1, and the one added after 30 database records is number 31.
    const QString named = c.inArchive ? "archive 1 (" : "database 31 (";
    EXPECT_TRUE(
        prompter.boxes[0].text.startsWith("Records without a valid date are left out: " + named))
        << prompter.boxes[0].text.toStdString();

    // On the damaged record the slider shows it for what it is and moves no picker.
    const int damagedAt = c.inArchive ? 0 : form->splitSlider->maximum();
    form->splitSlider->setValue(damagedAt);
    EXPECT_EQ(form->splitLabel->text(), "corrupt");
    EXPECT_EQ(form->beginPicker->date(), StructureDialog::DateOfDay(Day(1)));
    EXPECT_EQ(form->endPicker->date(), StructureDialog::DateOfDay(Day(130)));

    // ArchiveCount includes a damaged archive record, so both cases arrive at the same day: 100 +
    // 1 is position 101, and 101 + 1 is position 102 behind one extra record. Either way Day(102)
    // starts the database.
    form->splitSlider->setValue(form->ArchiveCount + 1);
    EXPECT_EQ(form->splitLabel->text(), DayText(102));
    form->copyCheck->setChecked(false);
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(DatesOf(ReadRecords(Arc())), Range(Day(1), Day(101)));
    EXPECT_EQ(DatesOf(ReadRecords(Db())), Range(Day(102), Day(130)));
}

// Covers negative, huge, infinite and NaN dates, and 2958466, which is one day beyond the last one
// accepted.
INSTANTIATE_TEST_SUITE_P(
    NoDay, DamagedDates,
    ::testing::Values(DamagedCase{"LastDatedMinusOne", -1, false},
                      DamagedCase{"LastDated1e300", 1e300, false},
                      DamagedCase{"LastInfinite", std::numeric_limits<double>::infinity(), false},
                      DamagedCase{"LastNaN", std::numeric_limits<double>::quiet_NaN(), false},
                      DamagedCase{"LastPastTheYear9999", 2958466, false},
                      DamagedCase{"FirstDatedMinusFive", -5, true},
                      DamagedCase{"FirstDated1e300", 1e300, true}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN and infinity need their own values here because ordinary range comparisons treat them
// differently from numbers that are merely too large.
TEST(StructureDialogDates, ADateThatIsNoDayReadsAsTheNullDate) {
    for (double d : {-1.0, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), 2958466.0})
        EXPECT_EQ(StructureDialog::DateOfDay(d), QDate(1899, 12, 30)) << d;
    // The upper bound applies to the whole day: half a day into the last one is still that day,
    // while 2958466.0 above is already out.
    EXPECT_EQ(StructureDialog::DateOfDay(2958465.5), QDate(9999, 12, 31));
}

// The server goes on serving the group while the dialog is open: its day operations and the
// restructure run on the same thread, one after the other, in either order.
class WithServerTest : public StructureDialogTest {
  protected:
    // The base set-up comes first, and the files are written before the index is loaded from the
    // database. The tests do not load the index again, so after a restructure the group works with
    // positions from before it.
    void SetUp() override {
        StructureDialogTest::SetUp();
        group = std::make_unique<pv::GroupDatabase>();
        group->Db = &pv::Net().db;
        group->Alias = "Office";
        group->Name = Db();
        group->CanPrepend = 1;
        pv::BuildTemplate(group->Template, 9, 20, 0);
        WriteFiles(Days(Day(1), Day(100), "arc"), Days(Day(101), Day(130), "db"));
        pv::LoadIndex(pv::Net().db.Files(), nullptr, group->Index, Db());
    }
    // Makes a change to one day the way the server applies it, with 0 as the result of success.
    // The ASSERT leaves just this helper, so a failed change is reported but the calling test goes
    // on.
    void Change(double day, const QString& title) {
        pv::Request r{};
        r.Code = 2;
        r.Date = day;
        r.Text.assign(title);
        ASSERT_EQ(pv::ApplyChange(*group, 2, 0, r), 0);
    }
    // Each day once in archive + database, and the titles given.
    void ExpectDays(double first, double last, const std::map<double, QString>& titles) {
        // Archive first, then database, without sorting: a missing day, a day held twice or a
        // wrong order across the two files breaks the comparison with the range.
        Records all = ReadRecords(Arc());
        for (const QByteArray& r : ReadRecords(Db())) all.push_back(r);
        EXPECT_EQ(DatesOf(all), Range(first, last));
        for (const auto& [date, title] : titles) EXPECT_EQ(TitleOn(all, date), title);
    }
    std::unique_ptr<pv::GroupDatabase> group;
};

TEST_F(WithServerTest, DaysWrittenWhileTheDialogIsOpenAreKept) {
    auto form = Open();
    Slide(*form, 10);
    Change(Day(120), "changed while open");
    Change(Day(131), "a new last day");  // after the last day the dialog saw
    // The end picker was filled when the last day was 130. As the administrator has not moved it,
    // it must not cut Day(131), which was added since.
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    ExpectDays(Day(1), Day(131), {{Day(120), "changed while open"}, {Day(131), "a new last day"}});
    EXPECT_EQ(DatesOf(ReadRecords(Db())).front(), Day(111));
}

TEST_F(WithServerTest, TheServersOldIndexIsOnlyAHintAfterARestructure) {
    auto form = Open();
    // The split moves back: every database record moves up by 20 places, so each indexed
    // position now holds an earlier day.
    for (int i = 0; i < 20; ++i) QTest::keyClick(form->splitSlider, Qt::Key_Left);
    QTest::mouseClick(form->applyButton, Qt::LeftButton);
    // The split went from position 100 to 80, so the database now begins at Day(81). Position 0,
    // where the index had Day(101), holds that earlier day.
    EXPECT_EQ(DatesOf(ReadRecords(Db())).front(), Day(81));
    // By the old index Day(125) is at position 24, but it now stands at 44, and position 24 holds
    // Day(105). The change must find the record by its date and not overwrite the day at the
    // remembered place.
    Change(Day(125), "after");
    // This day was in the archive when the index was loaded, so the index has no position for it
    // at all.
    Change(Day(90), "moved in");
    Change(Day(132), "new");
    pv::ReadDays(*group, 7, Day(125));
    pv::DayRecord first;
    // The reply buffer holds raw bytes, so the first day is copied into a record before its fields
    // are read.
    std::memcpy(&first, pv::DayBlock(group->ReplyBuffer, 0), sizeof first);
    EXPECT_EQ(first.Title.text(), "after");
    Records all = ReadRecords(Arc());
    for (const QByteArray& r : ReadRecords(Db())) all.push_back(r);
    // The expected list has 130 days and then Day(132). Day(131) stays absent, and a change
    // written to a wrong place would show as a lost or repeated day.
    std::vector<double> want = Range(Day(1), Day(130));
    want.push_back(Day(132));  // a change does not fill the gap in front of a new day
    EXPECT_EQ(DatesOf(all), want);
    EXPECT_EQ(TitleOn(all, Day(125)), "after");
    EXPECT_EQ(TitleOn(all, Day(90)), "moved in");
    EXPECT_EQ(TitleOn(all, Day(132)), "new");
}

}  // namespace
}  // namespace pvtest
