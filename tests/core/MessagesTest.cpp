/*
 * Checks the texts the core hands out and the log it keeps: the two message tables, the names for
 * socket error codes, and the event log. The table tests first compare the shape of both
 * languages, then switch between them and read rows back through the same lookup. The log tests
 * reach the log through a shared accessor, so their fixture empties it before each test and
 * detaches its own listener afterwards. Expected texts are spelled out in full, so a changed
 * wording has to be changed here too.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <thread>

#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"

namespace {

TEST(MessageTables, BothLanguagesHaveTheSameShape) {
    for (const pv::MessageTable* t : {&pv::MessagesEnglish(), &pv::MessagesRussian()}) {
        // ASSERT rather than EXPECT: a table of the wrong size ends the test before rows up to 59
        // are indexed.
        ASSERT_EQ(t->size(), static_cast<std::size_t>(pv::kMessageRows));
        // These rows hold no text in either language; giving one of them a text means taking its
        // number out of this list.
        for (int row : {2, 3, 4, 5, 7, 59}) EXPECT_EQ((*t)[row].length(), 0u) << row;
        // Bytes behind a row's text are zero, so a row also reads as a zero-terminated text.
        for (const auto& r : *t)
            for (std::size_t i = r.length(); i < sizeof r.chars; ++i) ASSERT_EQ(r.chars[i], 0);
    }
}

TEST(MessageTables, SelectingALanguageCopiesItsRows) {
    pv::CoreState core;
    struct Case {
        pv::Row row;
        const char* english;
        const char* russian;
    };
    // Texts are compared exactly, including the closing blank or arrow after which a detail can be
    // appended.
    const Case cases[] = {
        {pv::Row::UserOrHostExists, "This user or hostname already exist! -> ",
         "Такой пользователь или сетевой адрес уже существует! -> "},
        {pv::Row::Start, "Start!", "Старт!"},
        {pv::Row::PacketSizeUnknown, "Warning! Failed to obtain the package size. - ",
         "Внимание! Ошибка при получении значения размера пакета."},
        {pv::Row::UnregisteredUserMessage,
         "Error! Message from unregistered user(no record in list of users).",
         "Ошибка! Сообщение от незарегистрированного пользователя(нет записи в списке "
         "пользователей)"},
        {pv::Row::ShowMenu, "Show", "Показывать"},
        {pv::Row::DatabaseNotWritable,
         "Error! The database cannot be written, changes to it are refused: ",
         "Ошибка! База данных недоступна для записи, изменения в ней отклоняются: "},
        {pv::Row::FarBeforeFirstDay,
         "Unable to save data more than 3660 days before the first day of database - ",
         "Невозможно сохранить данные более чем за 3660 дней до первого дня базы данных - "},
        {pv::Row::RestructureFinished, "Finished an interrupted restructure of ",
         "Завершена прерванная реструктуризация "},
        {pv::Row::RestructureDiscarded, "Removed the work files of an unfinished restructure of ",
         "Удалены рабочие файлы незавершённой реструктуризации "},
        {pv::Row::RestructureWorkFilesRemoved,
         "Removed the work files of a finished restructure of ",
         "Удалены рабочие файлы завершённой реструктуризации "},
        {pv::Row::MailTooLarge, "Refused a frame over the mail size limit from ",
         "Отклонён пакет больше предельного размера письма от "},
        {pv::Row::MoveFinished, "Finished interrupted move in ",
         "Завершено прерванное перемещение записей в "},
        {pv::Row::JournalNotWritten,
         "Change journal not written: ", "Журнал изменений не записан: "},
        {pv::Row::IdentifyWaitFull,
         "Too many connections waiting for identification: new ones are closed",
         "Слишком много соединений ждут идентификации: новые закрываются"},
        {pv::Row::FanOutDiscarded, "Discarded incomplete fan-out record ",
         "Отброшена неполная запись о рассылке "},
    };
    // Runs before any SelectLanguage call, so it proves that a fresh CoreState starts out in
    // English.
    for (const Case& c : cases)
        EXPECT_EQ(pv::Msg(c.row), QString::fromUtf8(c.english)) << static_cast<int>(c.row);
    // Switching both ways for every row shows that each selection overwrites the row left by the
    // previous one, not just that the first switch works.
    for (const Case& c : cases) {
        pv::SelectLanguage(pv::kRussian);
        EXPECT_EQ(pv::Msg(c.row), QString::fromUtf8(c.russian)) << static_cast<int>(c.row);
        pv::SelectLanguage(2);  // anything but 1 is English
        EXPECT_EQ(pv::Msg(c.row), QString::fromUtf8(c.english)) << static_cast<int>(c.row);
    }
}

// The 102 entries cover codes 10000 to 10101, so 10054 is entry 54. An entry is bare text, a name
// directly followed by its offset, or a name padded with blanks to 24 columns before the offset;
// the padding is part of the result.
TEST(SocketErrorNames, FollowTheirThreeForms) {
    EXPECT_EQ(pv::SockErrLines().size(), 102);
    EXPECT_EQ(pv::SockErrName(10000), "10000");
    EXPECT_EQ(pv::SockErrName(10004), "WSAEINTR");
    EXPECT_EQ(pv::SockErrName(10022), "WSAEINVAL(WSABASEERR+22)");
    EXPECT_EQ(pv::SockErrName(10035), "WSAEWOULDBLOCK          (WSABASEERR+35)");
    EXPECT_EQ(pv::SockErrName(10054), "WSAECONNRESET           (WSABASEERR+54)");
    EXPECT_EQ(pv::SockErrName(10071), "WSAEREMOTE              (WSABASEERR+71)");
    EXPECT_EQ(pv::SockErrName(10101), "WSAEDISCON              (WSABASEERR+101)");
    // Gaps inside the covered range give an empty text, not the number.
    for (int empty : {10001, 10072, 10090, 10100}) EXPECT_EQ(pv::SockErrName(empty), "") << empty;
    // 9999 and 10102 sit just past either end; 0 and -1 would give a negative offset from 10000,
    // so the bounds must be checked on both sides.
    for (int outside : {9999, 10102, 0, -1, 11001})
        EXPECT_EQ(pv::SockErrName(outside), "") << outside;
}

class EventLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pv::EventLog::Instance().SetEcho([this](const QString& l) { echoed << l; });
        pv::EventLog::Instance().Clear();
    }
    // The echo callback captures this fixture, so it has to be removed before the fixture is
    // destroyed, or a later log line would call into a dead object.
    void TearDown() override { pv::EventLog::Instance().SetEcho(nullptr); }
    pv::CoreState core;  // the UI thread's, whose log this is
    QStringList echoed;
};

TEST_F(EventLogTest, KeepsNewestFirstAndDropsTheOldestTwentyAboveAHundred) {
    auto& log = pv::EventLog::Instance();
    // The 101st line does not trim yet. The 102nd does: 102 - 20 leaves 82 lines, numbered 102
    // down to 21.
    for (int i = 1; i <= 101; ++i) pv::AddLog(QString::number(i));
    ASSERT_EQ(log.Lines().size(), 101);
    // The leading blank is the separator after the time, so the whole number is matched and not
    // just its last digits.
    EXPECT_TRUE(log.Lines().front().endsWith(" 101"));
    pv::AddLog("102");
    ASSERT_EQ(log.Lines().size(), 82);
    EXPECT_TRUE(log.Lines().front().endsWith(" 102"));
    EXPECT_TRUE(log.Lines().back().endsWith(" 21"));  // 1..20 went
    EXPECT_EQ(echoed.size(), 102);                    // every line is also written out
}

TEST_F(EventLogTest, LinesFromWorkersArriveInCallOrder) {
    std::thread worker([] {
        for (int i = 0; i < 50; ++i) pv::AddLog("w" + QString::number(i));
    });
    // Joining first guarantees that all 50 worker lines were handed over before the next call; the
    // total of 51 also stays below the point where old lines are dropped.
    worker.join();
    pv::AddLog("ui");  // drains what the worker queued before adding its own line
    const QStringList& lines = pv::EventLog::Instance().Lines();
    ASSERT_EQ(lines.size(), 51);
    EXPECT_TRUE(lines.front().endsWith(" ui"));
    // Newest first puts "ui" at index 0, "w49" at 1 and "w0" at 50, hence 50 - i.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(lines[50 - i].endsWith(" w" + QString::number(i)));
}

TEST_F(EventLogTest, LineIsLongTimeThenOneBlankThenText) {
    pv::AddLog("Start!");
    QRegularExpression shape("^\\d\\d:\\d\\d:\\d\\d Start!$");  // the C locale's long time
    EXPECT_TRUE(shape.match(pv::EventLog::Instance().Lines().front()).hasMatch());
}

}  // namespace
