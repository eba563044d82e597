// The Settings dialog: the administrator's editor for Server.ini. It reads the file each time it
// opens into its model (the copy of the groups and users, SettingsModel.h), shows the copy and
// puts edits into it, and has the model write everything back when it is closed and the
// administrator says so. The running server keeps what it read at start-up; only
// the TCP no-delay switch takes effect at once, for connections made after the dialog opened.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <vector>

#include "app/SettingsModel.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

class SettingsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit SettingsDialog(QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // Groups frame
    QLabel* groupsFrame;
    QPushButton* removeGroupButton;
    QPushButton* addGroupButton;
    QLineEdit* groupNameEdit;
    QComboBox* groupCombo;
    QWidget* groupPanel;
    QLabel* databaseNameLabel;
    QLineEdit* databasePathEdit;
    QPushButton* browseButton;
    QLabel* countLabel;
    QLineEdit* countEdit;
    QLabel* archiveCountLabel;
    QLineEdit* archiveCountEdit;
    QLabel* timeBeginLabel;
    QLineEdit* timeBeginEdit;
    QLabel* timeEndLabel;
    QLineEdit* timeEndEdit;
    QLabel* stepLabel;
    QListWidget* stepList;
    QCheckBox* autoArchiveCheck;
    QPushButton* structureButton;
    // Language and network frames
    QLabel* languageFrame;
    QListWidget* languageList;
    QLabel* networkFrame;
    QLabel* portLabel;
    QLineEdit* portEdit;
    QCheckBox* directSendCheck;
    QCheckBox* noDelayCheck;
    // Users
    QLabel* usersLabel;
    QLabel* userNameLabel;
    QLineEdit* userNameEdit;
    QLabel* hostLabel;
    QLineEdit* hostEdit;
    QPushButton* addUserButton;
    QPushButton* removeUserButton;
    QTableWidget* usersGrid;

    SettingsModel Model GUARDED_BY(kUiThread);  // what the dialog shows and edits
    std::int32_t CurrentGroup GUARDED_BY(kUiThread) = -1;
    QString CurrentDBPath GUARDED_BY(kUiThread);
    bool Unchanged GUARDED_BY(kUiThread) = true;

  public slots:
    void groupChosen();
    void addGroupClicked();
    void removeGroupClicked();
    void groupNameEdited();
    void addUserClicked();
    void removeUserClicked();
    void browseClicked();
    void structureClicked();
    void countEdited();
    void archiveCountEdited();
    void timeBeginEdited();
    void timeEndEdited();
    void stepClicked();
    void autoArchiveClicked();
    void portEdited();
    void markChanged();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override { close(); }  // Escape closes as the close box does
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildGroupControls();
    void BuildOptionControls();
    void BuildUserControls();
    void ConnectHandlers();
    void OnCreate();
    void SetCaptions() REQUIRES(kUiThread);
    void ShowModel(bool loaded) REQUIRES(kUiThread);
    void OnClose();
    void ShowGroup() REQUIRES(kUiThread);
    void StoreGrid() REQUIRES(kUiThread);
    std::vector<SettingsUser> GridUsers() const REQUIRES(kUiThread);
    void Save();
    void SetGridRows(int rows);
    QString Cell(int row, int column) const;
    void SetCell(int row, int column, const QString& text);
    SettingsGroup* SelectedAlias() REQUIRES(kUiThread);
    // Runs edit on the group the combo shows, if any, and counts it as a change.
    template <typename Edit>
    void EditSelected(Edit edit) REQUIRES(kUiThread);
    bool DigitKeyAllowed(QChar key) REQUIRES(kUiThread);
    bool NameKeyAllowed(QChar key) REQUIRES(kUiThread);
    bool GridKeyAllowed(QChar key) REQUIRES(kUiThread);
};

// The main window's Settings command: brings an open dialog to the front, or creates one (which
// reads the file) and shows it without blocking the main window.
void ShowSettingsDialog();

// ".." and the last 20 characters of a database path, as the dialog shows it.
QString ShortDbPath(const QString& path);

}  // namespace pv
