/*
 * Fills the dialog's controls from the model, carries edits back into it and has it saved on
 * closing. Edits travel by three routes: a group's own fields go into the model as they change,
 * the rows of users stay in the grid until StoreGrid copies them, and the language, port and
 * network switches are read in Save. CurrentGroup tells whose users the grid holds, so StoreGrid
 * has to run before another group is shown. Unchanged, which the edit handlers clear, decides
 * whether OnClose asks about saving.
 */
#include "app/SettingsDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "app/Dialogs.h"
#include "app/ServerState.h"
#include "app/StructureDialog.h"
#include "core/Config.h"
#include "core/CoreState.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"

namespace pv {

// The dots are added whatever the length: a path of 25 characters is shown as 22, one of 10
// characters as 12, and an empty path as the two dots alone.
QString ShortDbPath(const QString& path) {
    return ".." + path.right(20);
}

// OnCreate comes last because it writes into the controls. The handlers are connected by then and
// run while the controls are filled, which is why OnCreate puts Unchanged back afterwards.
SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("settingsDialog");
    setWindowTitle("Server Settings");
    // The size is fixed before the move because the centring uses rect(). On a 1920 by 1080 area
    // starting at 0,0 the centres are (959, 539) and (338, 238), so the dialog goes to (621, 301).
    setFixedSize(678, 478);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    BuildGroupControls();
    BuildOptionControls();
    BuildUserControls();
    ConnectHandlers();
    OnCreate();
}

// Covers a dialog destroyed without being closed. The comparison matters after a close too:
// deletion is deferred, so by the time it happens the pointer may already name a newer dialog,
// which must stay registered.
SettingsDialog::~SettingsDialog() {
    AssertUiThread();
    if (App().settingsDialog == this) App().settingsDialog = nullptr;
}

// Opening: the file is read afresh; a missing one is written with the defaults first.
void SettingsDialog::OnCreate() {
    AssertUiThread();
    Unchanged = true;
    // Filling the controls below runs the edit handlers, which clear Unchanged. The value kept
    // here is restored at the end, so that merely opening the dialog does not lead to the question
    // about saving.
    const bool remembered = Unchanged;
    Model.Open(Core().exeDir + "/" + kIniFileName);
    Core().settings.LanguageValue = Model.Language;
    SetCaptions();
    ShowModel(Model.Load());
    Unchanged = remembered;
}

// What the model read; when it could not read everything, no group is shown and row 46 says so.
void SettingsDialog::ShowModel(bool loaded) {
    portEdit->setText(Model.Port);
    directSendCheck->setChecked(Model.DirectSend);
    noDelayCheck->setChecked(Model.TCPNoDelay);
    // The live switch is touched when the model holds a value it read, and left as it is
    // otherwise. A value of 1 turns it on; any other number turns it off.
    if (Model.TCPNoDelayRead) SetTCPNoDelay(*Model.TCPNoDelayRead == 1);
    for (const SettingsGroup& g : Model.EditedGroups) groupCombo->addItem(g.Alias);
    if (!loaded) {
        groupCombo->setCurrentIndex(-1);
        Prompts().MessageBox(Msg(Row::IniLoadError), Msg(Row::ErrorCaption), BoxButtons::Ok,
                             BoxAnswer::Ok);
        return;
    }
    if (Model.EditedGroups.empty()) {
        groupPanel->setVisible(false);
        return;
    }
    groupCombo->setCurrentIndex(0);
    ShowGroup();
}

// The combo's index doubles as the group's index in the model, so items and groups must be added
// and removed in step and kept in the same order. Callers must expect null when no group is
// selected.
SettingsGroup* SettingsDialog::SelectedAlias() {
    return Model.GroupAt(groupCombo->currentIndex());
}

template <typename Edit>
void SettingsDialog::EditSelected(Edit edit) {
    if (SettingsGroup* a = SelectedAlias()) {
        edit(*a);
        Unchanged = false;
    }
}

// A cell may have no item at all, for instance after clearContents or in a newly added row; it
// then reads as empty text.
QString SettingsDialog::Cell(int row, int column) const {
    const QTableWidgetItem* item = usersGrid->item(row, column);
    return item ? item->text() : QString();
}

// An existing item is reused; a new one passes to the table, which owns and deletes it.
void SettingsDialog::SetCell(int row, int column, const QString& text) {
    if (QTableWidgetItem* item = usersGrid->item(row, column))
        item->setText(text);
    else
        usersGrid->setItem(row, column, new QTableWidgetItem(text));
}

void SettingsDialog::SetGridRows(int rows) {
    usersGrid->setRowCount(rows);
    for (int r = 0; r < rows; ++r) usersGrid->setRowHeight(r, 18);
}

void SettingsDialog::ShowGroup() {
    const int i = groupCombo->currentIndex();
    SettingsGroup* a = Model.GroupAt(i);
    if (!a) return;
    CurrentGroup = i;
    CurrentDBPath = a->Name;
    structureButton->setEnabled(!CurrentDBPath.isEmpty() && FileExists(CurrentDBPath));
    databasePathEdit->setText(ShortDbPath(CurrentDBPath));
    // Copies first: each assignment runs its edit's change handler, which stores the edit back.
    const SettingsGroup shown = *a;
    countEdit->setText(shown.Count);
    archiveCountEdit->setText(shown.CountArc);
    timeBeginEdit->setText(shown.TimeBegin);
    timeEndEdit->setText(shown.TimeEnd);
    // A Step outside the list's rows selects nothing: with 5 rows, 0 to 4 select a row, while 5 or
    // a negative number becomes -1.
    stepList->setCurrentRow(shown.Step >= 0 && shown.Step < stepList->count() ? shown.Step : -1);
    autoArchiveCheck->setChecked(shown.ArchiveLink);

    SettingsGroup& g = *a;
    // A group without users gets one blank record, so the grid has a row to show and the loop
    // below has an element to read.
    if (g.Users.empty()) g.Users.push_back({});
    const int rows = g.Users.size() < 2 ? 1 : static_cast<int>(g.Users.size());
    usersGrid->clearContents();
    SetGridRows(rows);
    for (int r = 0; r < rows; ++r) {
        SetCell(r, 0, g.Users[static_cast<std::size_t>(r)].UserName);
        SetCell(r, 1, g.Users[static_cast<std::size_t>(r)].Host);
    }
}

// Goes by CurrentGroup and not by the combo: when groupChosen runs, the combo already stands on
// the new group while the grid still holds the users of the old one. Using the combo's index here
// would write one group's users into another.
void SettingsDialog::StoreGrid() {
    if (SettingsGroup* a = Model.GroupAt(CurrentGroup)) a->Users = GridUsers();
}

std::vector<SettingsUser> SettingsDialog::GridUsers() const {
    std::vector<SettingsUser> users;
    for (int r = 0; r < usersGrid->rowCount(); ++r) users.push_back({Cell(r, 0), Cell(r, 1)});
    return users;
}

void SettingsDialog::groupChosen() {
    AssertUiThread();
    StoreGrid();
    ShowGroup();
}

void SettingsDialog::addGroupClicked() {
    AssertUiThread();
    if (groupNameEdit->text().isEmpty()) return;
    StoreGrid();
    addGroupButton->setEnabled(false);
    removeGroupButton->setEnabled(true);
    Unchanged = false;
    groupCombo->addItem(groupNameEdit->text());
    groupCombo->setCurrentIndex(groupCombo->count() - 1);
    Model.AddGroup(groupNameEdit->text());
    ShowGroup();
    groupPanel->setVisible(true);
}

void SettingsDialog::removeGroupClicked() {
    AssertUiThread();
    StoreGrid();
    Unchanged = false;
    const int i = groupCombo->currentIndex();
    if (!Model.GroupAt(i)) return;
    Model.RemoveGroup(i);
    groupCombo->removeItem(i);
    if (!Model.EditedGroups.empty()) {
        // The selection moves to the group before the removed one, or stays at the top. Removing
        // index 2 of 4 selects 1; removing index 0 selects 0, which is now the group that followed
        // it.
        const int next = (Model.EditedGroups.size() == 1 || i == 0) ? 0 : i - 1;
        groupCombo->setCurrentIndex(next);
        CurrentGroup = -1;  // the grid shown belonged to the group just removed
        ShowGroup();
    } else {
        removeGroupButton->setEnabled(false);
        groupPanel->setVisible(false);
        CurrentGroup = -1;
    }
}

// addGroupClicked disables the Add button once a name has been used; editing the name makes it
// available again, so a second click does not add the same group twice.
void SettingsDialog::groupNameEdited() {
    AssertUiThread();
    addGroupButton->setEnabled(true);
}

void SettingsDialog::addUserClicked() {
    AssertUiThread();
    if (hostEdit->text().isEmpty() || userNameEdit->text().isEmpty()) return;
    // The normalised host is put back into the edit before name and host are read, so the clash
    // check and the new row both use the form the administrator now sees.
    const QString plain = SettingsModel::NormalisedHost(hostEdit->text());
    if (plain != hostEdit->text()) hostEdit->setText(plain);
    const QString name = userNameEdit->text(), host = hostEdit->text();
    // The current group's users are passed from the grid, since rows added or removed since the
    // last StoreGrid are not in the model yet.
    switch (Model.FindClash(CurrentGroup, GridUsers(), name, host)) {
        case UserClash::Name:
            Prompts().MessageBox(Msg(Row::UserExists), Msg(Row::WarningCaption), BoxButtons::Ok,
                                 BoxAnswer::Ok);
            return;
        case UserClash::Host:
            Prompts().MessageBox(Msg(Row::HostExists), Msg(Row::WarningCaption), BoxButtons::Ok,
                                 BoxAnswer::Ok);
            return;
        case UserClash::None:
            break;
    }
    int row;
    // A single row with an empty name is the blank one of a group without users, and it is filled
    // in place. Otherwise a row is appended: with 3 rows the new user gets index 3 and the grid
    // grows to 4.
    if (usersGrid->rowCount() == 1 && Cell(0, 0).isEmpty()) {
        row = 0;
    } else {
        row = usersGrid->rowCount();
        SetGridRows(row + 1);
    }
    SetCell(row, 0, name);
    SetCell(row, 1, host);
    Unchanged = false;
}

void SettingsDialog::removeUserClicked() {
    AssertUiThread();
    Unchanged = false;
    const int rows = usersGrid->rowCount();
    const int selected = std::max(0, usersGrid->currentRow());
    // Rows below the selected one move up by one, then the last is blanked and dropped. With 4
    // rows and row 1 selected, rows 2 and 3 move to 1 and 2, and 3 rows remain. A lone row is
    // blanked but kept, and addUserClicked fills it again.
    for (int r = selected; r + 1 < rows; ++r) {
        SetCell(r, 0, Cell(r + 1, 0));
        SetCell(r, 1, Cell(r + 1, 1));
    }
    SetCell(rows - 1, 0, QString());
    SetCell(rows - 1, 1, QString());
    if (rows > 1) SetGridRows(rows - 1);
}

void SettingsDialog::browseClicked() {
    AssertUiThread();
    QString path = Prompts().OpenFileName("( *.pvd )|*.pvd");
    if (path.isEmpty()) return;
    // A name whose fourth character from the end is a dot has an extension of three letters.
    if (path.size() < 4 || path[path.size() - 4] != '.') path += ".pvd";
    // A name that does not exist yet creates the file. If that fails, the method returns before
    // the group or the path shown has changed.
    if (!FileExists(path)) {
        try {
            File::Create(path);
        } catch (const std::exception& e) {
            ShowErrorReport(QString::fromLocal8Bit(e.what()));
            return;
        }
    }
    if (SettingsGroup* a = SelectedAlias()) a->Name = path;
    CurrentDBPath = path;
    databasePathEdit->setText(ShortDbPath(path));
    Unchanged = false;
    structureButton->setEnabled(true);
}

void SettingsDialog::structureClicked() {
    AssertUiThread();
    // Looked at again on the click, because the file may have gone since ShowGroup enabled the
    // button.
    if (CurrentDBPath.isEmpty() || !FileExists(CurrentDBPath)) return;
    // The archive count is kept as text, so it may be empty or not a number; it has to be
    // converted before the structure dialog can be made with it.
    const std::optional<std::int32_t> maxArchive = StrToInt(archiveCountEdit->text());
    if (!maxArchive) {
        ShowErrorReport("'" + archiveCountEdit->text() + "' is not a valid integer value");
        return;
    }
    StructureDialog browser(CurrentDBPath, *maxArchive, 2000000, Msg(Row::DatabaseRecordTotal),
                            Msg(Row::ArchiveRecordTotal), Msg(Row::AllRecordTotal), this);
    browser.currentDateLabel->setText(Msg(Row::CurrentDate) + ShortDateText(std::time(nullptr)));
    browser.maxArchiveLabel->setText(Msg(Row::MaxArchiveSize) + " " + QString::number(*maxArchive));
    browser.cancelButton->setText(Msg(Row::CancelButton));
    browser.applyButton->setText(Msg(Row::ApplyButton));
    browser.copyCheck->setText(Msg(Row::CreateCopy));
    browser.PlaceLabels();
    browser.exec();
}

void SettingsDialog::countEdited() {
    AssertUiThread();
    EditSelected([this](SettingsGroup& a) { a.Count = countEdit->text(); });
}
void SettingsDialog::archiveCountEdited() {
    AssertUiThread();
    EditSelected([this](SettingsGroup& a) { a.CountArc = archiveCountEdit->text(); });
}
void SettingsDialog::timeBeginEdited() {
    AssertUiThread();
    EditSelected([this](SettingsGroup& a) { a.TimeBegin = timeBeginEdit->text(); });
}
void SettingsDialog::timeEndEdited() {
    AssertUiThread();
    EditSelected([this](SettingsGroup& a) { a.TimeEnd = timeEndEdit->text(); });
}
void SettingsDialog::stepClicked() {
    AssertUiThread();
    EditSelected([this](SettingsGroup& a) { a.Step = stepList->currentRow(); });
}
void SettingsDialog::autoArchiveClicked() {
    AssertUiThread();
    EditSelected([this](SettingsGroup& a) { a.ArchiveLink = autoArchiveCheck->isChecked(); });
}
// The port belongs to no group, so the change is merely noted here; Save takes the text from the
// edit.
void SettingsDialog::portEdited() {
    AssertUiThread();
    Unchanged = false;
}
void SettingsDialog::markChanged() {
    AssertUiThread();
    Unchanged = false;
}

// QChar::isDigit also accepts digits of other scripts, such as U+0663; the limit of 128 leaves 0
// to 9. Backspace arrives as a character too and has to be let through.
bool SettingsDialog::DigitKeyAllowed(QChar key) {
    if (key.isDigit() && key.unicode() < 128) return true;
    if (key == QChar('\b')) return true;
    QApplication::beep();
    return false;
}

bool SettingsDialog::NameKeyAllowed(QChar key) {
    if (key != QChar(':')) return true;
    QApplication::beep();
    return false;
}

// Typing is accepted from column 1 on, the hosts. Column 0 holds the user names and is refused, as
// is the case of no current cell, where the column is -1.
bool SettingsDialog::GridKeyAllowed(QChar key) {
    if (usersGrid->currentColumn() <= 0 || key == QChar(':')) {
        QApplication::beep();
        return false;
    }
    Unchanged = false;
    return true;
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    AssertUiThread();
    if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Only typed characters reach the filters, as key presses did; moving keys pass.
    const QString text = key->text();
    // Tab and Delete can carry a control character as their text, so they are named here;
    // otherwise the digit filter would refuse them and Tab could not leave a field.
    if (text.isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
        key->key() == Qt::Key_Backtab)
        return QDialog::eventFilter(watched, event);
    const QChar c = text[0];
    bool accepted = true;
    if (watched == countEdit || watched == timeBeginEdit || watched == timeEndEdit ||
        watched == archiveCountEdit || watched == portEdit)
        accepted = DigitKeyAllowed(c);
    else if (watched == userNameEdit || watched == hostEdit)
        accepted = NameKeyAllowed(c);
    else if (watched == usersGrid)
        accepted = GridKeyAllowed(c);
    // Returning true swallows the key press, so a refused character does not reach the control.
    return accepted ? QDialog::eventFilter(watched, event) : true;
}

// The groups are already in the model by now: OnClose has stored the grid, and the other fields
// were stored as they changed. An exception from the model passes to OnClose and skips the message
// about restarting.
void SettingsDialog::Save() {
    AssertUiThread();
    Model.Language = languageList->currentRow();
    Model.Port = portEdit->text();
    Model.DirectSend = directSendCheck->isChecked();
    Model.TCPNoDelay = noDelayCheck->isChecked();
    Model.Save();
    Prompts().MessageBox(Msg(Row::ChangesAfterRestart), Msg(Row::WarningCaption), BoxButtons::Ok,
                         BoxAnswer::Ok);
}

void SettingsDialog::OnClose() {
    AssertUiThread();
    StoreGrid();
    // The question is asked after a change and skipped otherwise. Answering No, or a failed save,
    // still lets the dialog close.
    if (!Unchanged && Prompts().MessageBox(Msg(Row::SaveChanges), Msg(Row::WarningCaption),
                                           BoxButtons::YesNo, BoxAnswer::Yes) == BoxAnswer::Yes) {
        try {
            Save();
        } catch (const std::exception& e) {
            // What was written before the failing key stays in the file.
            ShowErrorReport(QString::fromLocal8Bit(e.what()));
        }
    }
    Model.Close();
    if (App().settingsDialog == this) App().settingsDialog = nullptr;
}

void SettingsDialog::closeEvent(QCloseEvent* event) {
    AssertUiThread();
    // The dialog the Settings command made goes when it closes; the next one reads the file anew.
    const bool made = App().settingsDialog == this;
    // This clears App().settingsDialog, so the comparison above has to be made first.
    OnClose();
    event->accept();
    // Deletion waits for the event loop because the dialog is still inside its own event handler.
    // A dialog that was not registered in App() stays with whoever made it.
    if (made) deleteLater();
}

void ShowSettingsDialog() {
    AssertUiThread();
    if (App().settingsDialog) {
        App().settingsDialog->show();
        App().settingsDialog->raise();
        App().settingsDialog->activateWindow();
        return;
    }
    App().settingsDialog = new SettingsDialog();
    // closeEvent arranges the deletion itself, so Qt's own delete on close stays off.
    App().settingsDialog->setAttribute(Qt::WA_DeleteOnClose, false);
    App().settingsDialog->show();
}

}  // namespace pv
