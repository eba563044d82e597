// The Settings dialog: the administrator's editor for Server.ini. It reads the file each time it
// opens, works on its own copy of the groups and users, and writes everything back when it is
// closed and the administrator says so. The running server keeps what it read at start-up; only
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
#include <memory>
#include <vector>

#include "platform/Profile.h"

namespace pv {

// The dialog's copy of one user: only the name and the host.
struct TMySettingsUser {
    QString UserName;
    QString Host;
};

// The dialog's copy of one group, the text fields exactly as typed or read.
struct TMyDBAlias {
    QString Name;
    QString Count;
    QString CountArc;
    QString TimeBegin;
    QString TimeEnd;
    std::int32_t Step = 0;
    bool ArchiveLink = false;
    std::vector<TMySettingsUser> Users;
    std::int32_t UserCount = 0;  // as read at opening: which user keys saving deletes
};

class TFormSerSet : public QDialog {
    Q_OBJECT
  public:
    explicit TFormSerSet(QWidget* parent = nullptr);
    ~TFormSerSet() override;

    // Groups frame
    QLabel* Label19;
    QPushButton* Button2;
    QPushButton* Button1;
    QLineEdit* Edit1;
    QComboBox* ComboBox1;
    QWidget* Panel1;
    QLabel* Label2;
    QLineEdit* Edit3;
    QPushButton* Button3;
    QLabel* Label9;
    QLineEdit* Edit4;
    QLabel* Label3;
    QLineEdit* Edit7;
    QLabel* Label4;
    QLineEdit* Edit5;
    QLabel* Label5;
    QLineEdit* Edit6;
    QLabel* Label6;
    QListWidget* ListBox1;
    QCheckBox* CheckBox6;
    QPushButton* Button6;
    // Language and network frames
    QLabel* Label15;
    QListWidget* ListBox2;
    QLabel* Label8;
    QLabel* Label1;
    QLineEdit* Edit17;
    QCheckBox* CheckBox1;
    QCheckBox* cbTCPNoDelay;
    // Users
    QLabel* Label7;
    QLabel* Label12;
    QLineEdit* Edit2;
    QLabel* Label14;
    QLineEdit* Edit9;
    QPushButton* Button4;
    QPushButton* Button5;
    QTableWidget* SGUsers;

    std::vector<TMyDBAlias> Aliases;
    std::int32_t CurrentGroup = -1;
    QString CurrentDBPath;
    std::int32_t LoadedGroupCount = 0;
    bool Unchanged = true;

  public slots:
    void ComboBox1Change();
    void Button1Click();
    void Button2Click();
    void Edit1Change();
    void Button4Click();
    void Button5Click();
    void Button3Click();
    void Button6Click();
    void Edit4Change();
    void Edit7Change();
    void Edit5Change();
    void Edit6Change();
    void ListBox1Click();
    void CheckBox6Click();
    void Edit17Change();
    void Edit2Change();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override { close(); }  // Escape closes as the close box does
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildControls();
    void OnCreate();
    void OnClose();
    void ShowGroup();
    void StoreGrid();
    void Save();
    void SetGridRows(int rows);
    QString Cell(int row, int column) const;
    void SetCell(int row, int column, const QString& text);
    TMyDBAlias* SelectedAlias();
    bool Edit4KeyPress(QChar key);
    bool Edit2KeyPress(QChar key);
    bool SGUsersKeyPress(QChar key);

    std::unique_ptr<ProfileFile> ini_;
};

// The open Settings dialog, or null.
extern TFormSerSet* FormSerSet;

// The main window's Settings command: brings an open dialog to the front, or creates one (which
// reads the file) and shows it without blocking the main window.
void ShowSettingsDialog();

// ".." and the last 20 characters of a database path, as the dialog shows it.
QString ShortDbPath(const QString& path);

}  // namespace pv
