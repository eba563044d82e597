// The bilingual message table. Every text the server shows the administrator, but for a few
// fixed English ones, is a row of the working table (Core().messages), copied whole from one of
// the two built-in tables when the language is chosen. Callers name texts by their Row.
#pragma once

#include <QString>
#include <QStringList>
#include <array>

#include "platform/ShortString.h"

namespace pv {

constexpr int kMessageRows = 99;
using MessageText = ShortString<91>;
using MessageTable = std::array<MessageText, kMessageRows>;

// How much a logged row matters to whoever reads the system's journal. The values are syslog's
// priorities, which the journal takes from a "<N>" in front of a line the server writes.
enum class Severity : int { Error = 3, Warning = 4, Info = 6 };

// A row of the built-in tables as written down: its severity and its English text. The Russian
// table holds the texts alone; a row's severity does not change with the language.
struct MessageRowSource {
    Severity severity;
    const char* text;
};

extern const MessageRowSource kMessagesEnglishUtf8[kMessageRows];
extern const char* const kMessagesRussianUtf8[kMessageRows];

const MessageTable& MessagesEnglish();
const MessageTable& MessagesRussian();

enum Language { kEnglish = 0, kRussian = 1 };
// The rows of language: the Russian ones for 1, the English ones for anything else.
const MessageTable& MessagesOf(int language);

// The rows of the message table, by what they say. A row's number is its place in both
// built-in tables, so numbers are never changed or reused; the rows left empty have no name.
enum class Row : int {
    // clang-format off
    UserOrHostExists = 0,              // "This user or hostname already exist! -> "
    CreatedServerIni = 1,              // "Created file Server.ini"
    IncorrectDatabaseParameters = 6,   // "Incorrect parameters of database: "
    IndexOrCorrectionError = 8,        // "Error in creating database index or correction:"
    IncorrectTimeParameters = 9,       // "Incorrect time parameters of group: "
    InitializationOk = 10,             // "Initialization -> Ok!"
    InitializationWithErrors = 11,     // "Initialization -> with errors!"
    InitializationSettingsError = 12,  // "Incorrect Initialization -> Error in settings."
    Start = 13,                        // "Start!"
    SettingsButton = 14,               // "Settings"
    ConnectionsCaption = 15,           // "Connections: "
    IllegalUserFrom = 16,              // "Incorrect connection! Illegal user from ["
    IllegalUserSuffix = 17,            // "] or incorrect settings at server."
    UnregisteredUserMessage = 18,      // "Error! Message from unregistered user(no record in list of users)."
    PacketSizeUnknown = 19,            // "Warning! Failed to obtain the package size. - "
    ReceptionTimeout = 20,             // "Error! Waiting time for data reception has expired."
    ReceiveError = 21,                 // "Error in receiving data from "
    UndefinedUserMessage = 22,         // "Error Message from undefined user.:"
    NotResponding = 23,                // "Not respond:"
    ClientSocketError = 24,            // "Error! client socket:"
    ListenerClientError = 25,          // "Server listens -> the client error "
    UnidentifiedConnect = 26,          // "Error! Unidentified user tried to connect"
    FileOpenError = 27,                // "Error occurred while opening the file: "
    UnidentifiedDisconnect = 28,       // "Error! Tried to delete unidentified user"
    DatabaseStructureError = 29,       // "Error in structure of Database:"
    FileReadError = 30,                // "Error occurred while reading the file: "
    FileReread = 31,                   // "Warning! Reread the file: "
    FileWriteError = 32,               // "Error occurred while writing to file: "
    IncorrectDate = 33,                // "Incorrect Date in received data."
    CannotInsertAtBeginning = 34,      // "Unable to insert data at the beginning of filled database - "
    FileRewrite = 35,                  // "Warning! Rewrite the file: "
    InboxOpenError = 36,               // "Error opening the user inbox file "
    MailSendError = 37,                // "Error sending mail to "
    DataSendError = 38,                // "Error in data sending to "
    SendProcessError = 39,             // "Error creating a sending process for "
    NetworkSettingsError = 40,         // "Error in network settings on computer "
    RequestError = 41,                 // "Error processing of request from "
    WarningCaption = 42,               // "Warning!"
    UserExists = 43,                   // "This user already exists!"
    HostExists = 44,                   // "This address (or hostname) already exists!"
    ErrorCaption = 45,                 // "Error!"
    IniLoadError = 46,                 // "Error loading an INI-file"
    SaveChanges = 47,                  // "Save Changes?"
    ChangesAfterRestart = 48,          // "The changes will be activated after restarting the server."
    GroupsFrame = 49,                  // " Groups "
    DatabaseLabel = 50,                // "Database"
    BrowseButton = 51,                 // "Browse"
    StructureButton = 52,              // "Structure"
    UsersInGroup = 53,                 // "Users in group"
    UserNameHeader = 54,               // "User Name"
    HostHeader = 55,                   // "Hostname(or IP)"
    StepLabel = 56,                    // "Step"
    StartingTime = 57,                 // "Starting time:"
    FinishingTime = 58,                // "Finishing time:"
    NetworkFrame = 60,                 // " Network "
    PortLabel = 61,                    // "Port"
    DirectSending = 62,                // "Direct Sending"
    Hour = 63,                         // "hour"
    Hours = 64,                        // "hours"
    RecordCount = 65,                  // "Total number of records"
    ArchiveRecordCount = 66,           // "Total number of archive records"
    AutoArchive = 67,                  // "Auto Archive"
    English = 68,                      // "English"
    Russian = 69,                      // "Russian"
    LanguageFrame = 70,                // " Language "
    StructureErrorSeeSettings = 71,    // "Database Structure Error. Correction required. See Settings"
    ResetConnection = 72,              // "Reset the connection"
    IncorrectRecipient = 73,           // "Incorrect address of recipient"
    CorrectionOk = 74,                 // "OK! DB correction - "
    UserListEmpty = 75,                // "User list of server is empty. See Settings"
    TcpNoDelay = 76,                   // "TCP_NoDelay"
    ArchiveRecordTotal = 77,           // "Total number of Archive records: "
    DatabaseRecordTotal = 78,          // "Total number of Database records: "
    AllRecordTotal = 79,               // "Total number of all records: "
    CurrentDate = 80,                  // "Current Date: "
    MaxArchiveSize = 81,               // "Max Size of Archive:"
    CancelButton = 82,                 // "Cancel"
    ApplyButton = 83,                  // "Apply"
    CreateCopy = 84,                   // "Create copy of Database"
    ShowMenu = 85,                     // "Show"
    FarBeforeFirstDay = 86,            // "Unable to save data more than 3660 days before the first day of database - "
    DatabaseNotWritable = 87,          // "Error! The database cannot be written, changes to it are refused: "
    RestructureFinished = 88,          // "Finished an interrupted restructure of "
    RestructureDiscarded = 89,         // "Removed the work files of an unfinished restructure of "
    RestructureWorkFilesRemoved = 90,  // "Removed the work files of a finished restructure of "
    MailTooLarge = 91,                 // "Refused a frame over the mail size limit from "
    MoveFinished = 92,                 // "Finished interrupted move in "
    MoveDiscarded = 93,                // "Discarded incomplete move record "
    JournalNotWritten = 94,            // "Change journal not written: "
    IdentifyWaitFull = 95,             // "Too many connections waiting for identification: new ones are closed"
    FanOutFinished = 96,               // "Finished interrupted fan-out "
    FanOutDiscarded = 97,              // "Discarded incomplete fan-out record "
    FanOutFinishError = 98,            // "Error finishing interrupted fan-out "
    // clang-format on
};

// The row's text in the working table.
QString Msg(Row row);

Severity RowSeverity(Row row);
// The severity of a logged text: that of the longest row of table the text begins with (every
// row is logged first, followed by what it concerns), Info when it begins with none.
Severity LineSeverity(const MessageTable& table, const QString& text);
// Row's text in table.
QString TableText(const MessageTable& table, Row row);

// The Windows Sockets error names, 102 lines: line i names code 10000 + i.
const QStringList& SockErrLines();
// The name of a code; empty outside 10000-10101.
QString SockErrName(int code);

}  // namespace pv
