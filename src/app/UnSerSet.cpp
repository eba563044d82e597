/*
 * Edits the server's settings file in a dialog: language, network options, and groups with their
 * database, limits, hours and users. OnCreate loads the file into Aliases, whose entries run
 * parallel to the items of ComboBox1, and ShowGroup puts the selected one into the controls. Group
 * edits write straight back to the selected alias, but the user grid is copied back by StoreGrid,
 * which has to run before another group is shown or the dialog is saved. Handlers clear Unchanged,
 * and OnClose then offers to Save. ShowSettingsDialog keeps one such dialog open at a time through
 * FormSerSet.
 */
#include "app/UnSerSet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>

#include "app/Dialogs.h"
#include "app/UnDBBrow.h"
#include "core/Config.h"
#include "core/Messages.h"
#include "core/Paths.h"
#include "net/Registry.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"

namespace pv {

// The dialog opened by ShowSettingsDialog, or null when there is none. OnClose and the destructor
// clear it, each only if it points to the object concerned.
TFormSerSet* FormSerSet = nullptr;

namespace {

// A failure while reading the file: the guard of the opening shows row 46.
struct LoadFailure {};

// Text that is no integer ends the whole load, since the exception leaves the loops in OnCreate
// for its catch block.
std::int32_t MustBeInt(const QString& text) {
    std::optional<std::int32_t> v = StrToInt(text);
    if (!v) throw LoadFailure{};
    return *v;
}

// The size is fitted to the text given here, so whoever changes the text later has to call
// adjustSize again, as OnCreate does.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->move(x, y);
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, QRect at) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setGeometry(at);
    return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect at) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setGeometry(at);
    return button;
}

// A frame with its title on the upper edge, as the groups, language and network frames are.
QLabel* MakeFrame(QWidget* parent, const char* titleName, const QString& title, QRect at) {
    // The frame is a sibling of the controls drawn on it, not their parent. It has to be made
    // before them, because later siblings are stacked on top. Only the title is returned; the
    // parent owns the frame.
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    // The top edge is lowered by 7 pixels while the bottom stays, so the title lies across it: {8,
    // 4, 330, 318} gives a frame from y 11 with height 311.
    frame->setGeometry(at.adjusted(0, 7, 0, 0));
    auto* label = MakeLabel(parent, titleName, title, at.x() + 8, at.y());
    // The filled background hides the piece of the frame's edge that runs behind the title.
    label->setAutoFillBackground(true);
    label->raise();
    return label;
}

}  // namespace

// Keeps the last 20 characters for the narrow field, so a path of 30 loses its first 10. The dots
// are put before a shorter or empty path as well.
QString ShortDbPath(const QString& path) {
    return ".." + path.right(20);
}

// The controls have to exist and be connected before OnCreate fills them, which means that loading
// already runs change handlers.
TFormSerSet::TFormSerSet(QWidget* parent) : QDialog(parent) {
    setObjectName("FormSerSet");
    setWindowTitle("Server Settings");
    setFixedSize(678, 478);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    BuildControls();
    OnCreate();
}

TFormSerSet::~TFormSerSet() {
    if (FormSerSet == this) FormSerSet = nullptr;
}

// The captions given here are replaced by OnCreate with rows from Msg. Numbers such as 365 and
// 6340 stand in the edits until a value is loaded over them.
void TFormSerSet::BuildControls() {
    // Groups frame, upper left.
    Label19 = MakeFrame(this, "Label19", " Groups  ", {8, 4, 330, 318});
    Button2 = MakeButton(this, "Button2", "-", {16, 24, 25, 25});
    Button1 = MakeButton(this, "Button1", "+", {45, 24, 25, 25});
    // Stays disabled until something is typed into Edit1, see Edit1Change.
    Button1->setEnabled(false);
    Edit1 = MakeEdit(this, "Edit1", "", {76, 26, 254, 22});
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setGeometry(16, 56, 314, 24);
    ComboBox1->setEditable(false);

    // Holds the fields of the selected group, so that they can be hidden together when there is no
    // group.
    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(16, 86, 314, 196);
    Label2 = MakeLabel(Panel1, "Label2", "Database Name", 0, 4);
    Edit3 = MakeEdit(Panel1, "Edit3", "", {0, 22, 228, 22});
    Edit3->setReadOnly(true);
    Button3 = MakeButton(Panel1, "Button3", "Browse", {234, 20, 80, 26});
    Label9 = MakeLabel(Panel1, "Label9", "Count of Records:", 0, 56);
    Edit4 = MakeEdit(Panel1, "Edit4", "365", {244, 52, 70, 22});
    Label3 = MakeLabel(Panel1, "Label3", "Count of Archive Records:", 0, 84);
    Edit7 = MakeEdit(Panel1, "Edit7", "365", {244, 80, 70, 22});
    Label4 = MakeLabel(Panel1, "Label4", "Time Begin", 0, 112);
    Edit5 = MakeEdit(Panel1, "Edit5", "9", {104, 108, 50, 22});
    Label5 = MakeLabel(Panel1, "Label5", "Time End", 164, 112);
    Edit6 = MakeEdit(Panel1, "Edit6", "20", {264, 108, 50, 22});
    Label6 = MakeLabel(Panel1, "Label6", "Step:", 0, 140);
    ListBox1 = new QListWidget(Panel1);
    ListBox1->setObjectName("ListBox1");
    ListBox1->setGeometry(104, 138, 120, 56);
    CheckBox6 = new QCheckBox("Auto Archive", Panel1);
    CheckBox6->setObjectName("CheckBox6");
    CheckBox6->move(230, 140);
    // Although hidden, the box still takes part: ShowGroup sets it from ArchiveLink, and its
    // handler writes the state back to the alias.
    CheckBox6->setVisible(false);
    Button6 = MakeButton(this, "Button6", "Structure", {16, 288, 100, 26});

    // Language and network frames side by side under it.
    Label15 = MakeFrame(this, "Label15", " Language ", {8, 330, 160, 140});
    ListBox2 = new QListWidget(this);
    ListBox2->setObjectName("ListBox2");
    ListBox2->setGeometry(16, 352, 144, 44);
    Label8 = MakeFrame(this, "Label8", " Net ", {176, 330, 162, 140});
    Label1 = MakeLabel(this, "Label1", "Port:", 184, 356);
    Edit17 = MakeEdit(this, "Edit17", "6340", {264, 352, 66, 22});
    CheckBox1 = new QCheckBox("Direct Send", this);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setGeometry(184, 386, 150, 22);
    cbTCPNoDelay = new QCheckBox("TCP No Delay", this);
    cbTCPNoDelay->setObjectName("cbTCPNoDelay");
    cbTCPNoDelay->setGeometry(184, 414, 150, 22);

    // Users, the right half.
    Label7 = MakeLabel(this, "Label7", "Users in this group:", 352, 8);
    Label12 = MakeLabel(this, "Label12", "User Name", 352, 32);
    Edit2 = MakeEdit(this, "Edit2", "New User", {352, 50, 187, 22});
    Label14 = MakeLabel(this, "Label14", "Hostname", 545, 32);
    Edit9 = MakeEdit(this, "Edit9", "NewHost", {545, 50, 125, 22});
    Button4 = MakeButton(this, "Button4", "+", {352, 80, 25, 25});
    Button5 = MakeButton(this, "Button5", "-", {382, 80, 25, 25});
    // The grid keeps at least one row. A single row with an empty name stands for a group without
    // users, and Button4Click, Button5Click and Save rely on that.
    SGUsers = new QTableWidget(1, 2, this);
    SGUsers->setObjectName("SGUsers");
    SGUsers->setGeometry(352, 112, 318, 358);
    SGUsers->setColumnWidth(0, 187);
    SGUsers->setColumnWidth(1, 103);
    SGUsers->verticalHeader()->setVisible(false);
    SGUsers->verticalHeader()->setDefaultSectionSize(18);
    SGUsers->verticalHeader()->setMinimumSectionSize(18);
    SGUsers->horizontalHeader()->setHighlightSections(false);
    // The host column takes the rest of the grid's width, so that its caption is never cut.
    SGUsers->horizontalHeader()->setStretchLastSection(true);
    // Cells are not edited in place; users are added and removed with Button4 and Button5.
    SGUsers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SGUsers->setSelectionMode(QAbstractItemView::SingleSelection);
    SGUsers->setHorizontalHeaderLabels({"User Name", "Hostname(or IP)"});

    // activated is sent for a choice by the user only. Code that calls setCurrentIndex has to call
    // ShowGroup itself.
    connect(ComboBox1, &QComboBox::activated, this, &TFormSerSet::ComboBox1Change);
    connect(Button1, &QPushButton::clicked, this, &TFormSerSet::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TFormSerSet::Button2Click);
    connect(Edit1, &QLineEdit::textChanged, this, &TFormSerSet::Edit1Change);
    connect(Button4, &QPushButton::clicked, this, &TFormSerSet::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TFormSerSet::Button5Click);
    connect(Button3, &QPushButton::clicked, this, &TFormSerSet::Button3Click);
    connect(Button6, &QPushButton::clicked, this, &TFormSerSet::Button6Click);
    // textChanged is also sent when code sets the text, so ShowGroup and OnCreate run these
    // handlers too.
    connect(Edit4, &QLineEdit::textChanged, this, &TFormSerSet::Edit4Change);
    connect(Edit7, &QLineEdit::textChanged, this, &TFormSerSet::Edit7Change);
    connect(Edit5, &QLineEdit::textChanged, this, &TFormSerSet::Edit5Change);
    connect(Edit6, &QLineEdit::textChanged, this, &TFormSerSet::Edit6Change);
    connect(ListBox1, &QListWidget::itemClicked, this, &TFormSerSet::ListBox1Click);
    connect(CheckBox6, &QCheckBox::toggled, this, &TFormSerSet::CheckBox6Click);
    connect(Edit17, &QLineEdit::textChanged, this, &TFormSerSet::Edit17Change);
    // clicked is not sent by setChecked, so loading these boxes does not count as a change. All
    // three controls share a handler that only marks the settings as changed.
    connect(CheckBox1, &QCheckBox::clicked, this, &TFormSerSet::Edit2Change);
    connect(ListBox2, &QListWidget::itemClicked, this, &TFormSerSet::Edit2Change);
    connect(cbTCPNoDelay, &QCheckBox::clicked, this, &TFormSerSet::Edit2Change);
    // The filter passes typed characters to Edit4KeyPress or Edit2KeyPress, depending on the edit.
    for (QLineEdit* e : {Edit4, Edit5, Edit6, Edit7, Edit17, Edit2, Edit9})
        e->installEventFilter(this);
    SGUsers->installEventFilter(this);
    // Enter in an edit must not press a button (the first one removes the group).
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
}

// Opening: the file is read afresh; a missing one is written with the defaults first.
void TFormSerSet::OnCreate() {
    // Filling the controls below runs handlers that clear Unchanged, so its value is kept here and
    // put back at the end.
    Unchanged = true;
    const bool remembered = Unchanged;

    const QString path = ExeDir + "/" + kIniFileName;
    // Has to be asked before the defaults are written, as the file exists afterwards.
    const bool existed = FileExists(path);
    ini_ = std::make_unique<ProfileFile>(path);
    if (!existed) WriteDefaultIni(*ini_);

    // Unreadable text counts as 0 and anything above 1 as 1. A negative number is kept and leaves
    // the language list without a selection.
    std::int32_t language = StrToInt(ini_->ReadString(kSectionOptions, "Language")).value_or(0);
    if (language > 1) language = 1;
    g_settings.LanguageValue = language;

    Label19->setText(Msg(49));
    Label2->setText(Msg(50));
    Button3->setText(Msg(51));
    Label9->setText(Msg(65));
    Label3->setText(Msg(66));
    Label4->setText(Msg(57));
    Label5->setText(Msg(58));
    Label6->setText(Msg(56));
    CheckBox6->setText(Msg(67));
    Button6->setText(Msg(52));
    Label15->setText(Msg(70));
    Label8->setText(Msg(60));
    Label1->setText(Msg(61));
    CheckBox1->setText(Msg(62));
    cbTCPNoDelay->setText(Msg(76));
    Label7->setText(Msg(53));
    Label12->setText(Msg(54));
    Label14->setText(Msg(55));
    SGUsers->setHorizontalHeaderLabels({Msg(54), Msg(55)});
    // The labels were sized for their first captions and need a new fit for the new texts.
    for (QLabel* l : {Label19, Label2, Label9, Label3, Label4, Label5, Label6, Label15, Label8,
                      Label1, Label7, Label12, Label14})
        l->adjustSize();
    // The row index is the value kept in Step, so a Step of 0 selects the entry that begins with
    // "1".
    ListBox1->addItems({"1 " + Msg(63), "2 " + Msg(64), "3 " + Msg(64)});
    ListBox2->addItems({Msg(68), Msg(69)});
    ListBox2->setCurrentRow(language >= 0 ? language : -1);

    try {
        const ProfileSection net = ini_->ReadSection(kSectionNetwork);
        Edit17->setText(net.Value("Port"));
        const std::optional<std::int32_t> direct = StrToInt(net.Value("DirectSend"));
        const std::optional<std::int32_t> noDelay = StrToInt(net.Value("TCPNoDelay"));
        // The boxes follow the file only if both values are integers. With DirectSend "0" and an
        // unreadable TCPNoDelay, both end up checked.
        if (direct && noDelay) {
            CheckBox1->setChecked(*direct == 1);
            cbTCPNoDelay->setChecked(*noDelay == 1);
        } else {
            CheckBox1->setChecked(true);
            cbTCPNoDelay->setChecked(true);
        }
        // Depends on its own value alone, so a readable TCPNoDelay is applied even when DirectSend
        // is not readable.
        if (noDelay) SetTCPNoDelay(*noDelay == 1);

        const ProfileSection dbs = ini_->ReadSection(kSectionDataBases);
        // The count sizes Aliases before any group is read. File keys count from 1 and the vector
        // from 0, so Alias3 belongs to Aliases[2] and to combo item 2.
        LoadedGroupCount = MustBeInt(dbs.Value("Count"));
        if (LoadedGroupCount < 0) throw LoadFailure{};
        Aliases.resize(static_cast<std::size_t>(LoadedGroupCount));
        for (int n = 1; n <= LoadedGroupCount; ++n)
            ComboBox1->addItem(dbs.Value("Alias" + QString::number(n)));
        if (LoadedGroupCount == 0) Panel1->setVisible(false);

        for (int n = 1; n <= LoadedGroupCount; ++n) {
            const ProfileSection g = ini_->ReadSection(GroupSectionName(n));
            TMyDBAlias& a = Aliases[static_cast<std::size_t>(n - 1)];
            a.Name = g.Value("Name");
            a.Count = g.Value("Count");
            a.CountArc = g.Value("CountArc");
            a.TimeBegin = g.Value("Time Begin");
            a.TimeEnd = g.Value("Time End");
            a.Step = MustBeInt(g.Value("Step"));
            a.ArchiveLink = MustBeInt(g.Value("Archive Link")) != 0;
            a.UserCount = MustBeInt(g.Value("UserCount"));
            if (a.UserCount < 0) throw LoadFailure{};
            a.Users.resize(static_cast<std::size_t>(a.UserCount));
            for (int k = 1; k <= a.UserCount; ++k) {
                const QString value = g.Value("User_" + QString::number(k));
                TMySettingsUser& u = a.Users[static_cast<std::size_t>(k - 1)];
                // The first "::" divides host and name: "pc1::user1" gives host pc1 and name
                // user1. Without it the first character is dropped and the host stays empty, so
                // ":user1" gives user1.
                const qsizetype at = value.indexOf("::");
                if (at >= 0) {
                    u.Host = value.left(at);
                    u.UserName = value.mid(at + 2);
                } else {
                    u.UserName = value.mid(1);
                }
            }
        }
        // Selecting by code does not run ComboBox1Change, so the first group is shown explicitly.
        if (ComboBox1->count() > 0) {
            ComboBox1->setCurrentIndex(0);
            ShowGroup();
        }
    } catch (...) {
        // Reached for LoadFailure and for any other exception. With no item selected,
        // SelectedAlias returns null and the group handlers store nothing.
        ComboBox1->setCurrentIndex(-1);
        Prompts().MessageBox(Msg(46), Msg(45), BoxButtons::Ok, BoxAnswer::Ok);
    }
    Unchanged = remembered;
}

// Null when nothing is selected or the combo box is ahead of Aliases. The pointer goes into the
// vector, so it must not be kept across push_back or erase.
TMyDBAlias* TFormSerSet::SelectedAlias() {
    const int i = ComboBox1->currentIndex();
    if (i < 0 || i >= static_cast<int>(Aliases.size())) return nullptr;
    return &Aliases[static_cast<std::size_t>(i)];
}

// A cell that was not filled has no item and reads as an empty string.
QString TFormSerSet::Cell(int row, int column) const {
    const QTableWidgetItem* item = SGUsers->item(row, column);
    return item ? item->text() : QString();
}

// Reuses the cell's item if there is one; otherwise the table takes ownership of the new one.
void TFormSerSet::SetCell(int row, int column, const QString& text) {
    if (QTableWidgetItem* item = SGUsers->item(row, column))
        item->setText(text);
    else
        SGUsers->setItem(row, column, new QTableWidgetItem(text));
}

// Lowering the count deletes the items of the rows cut off, so their texts have to be moved first,
// as Button5Click does.
void TFormSerSet::SetGridRows(int rows) {
    SGUsers->setRowCount(rows);
    for (int r = 0; r < rows; ++r) SGUsers->setRowHeight(r, 18);
}

// Makes the combo box's selection the current group and fills all its controls. The grid's former
// content is lost here, so callers run StoreGrid first if it is still wanted.
void TFormSerSet::ShowGroup() {
    const int i = ComboBox1->currentIndex();
    if (i < 0 || i >= static_cast<int>(Aliases.size())) return;
    CurrentGroup = i;
    TMyDBAlias& a = Aliases[static_cast<std::size_t>(i)];
    CurrentDBPath = a.Name;
    // Button6 restructures an existing file, so it is offered only while the path leads to one.
    Button6->setEnabled(!CurrentDBPath.isEmpty() && FileExists(CurrentDBPath));
    Edit3->setText(ShortDbPath(CurrentDBPath));
    // Copies first: each assignment runs its edit's change handler, which stores the edit back.
    const TMyDBAlias shown = a;
    Edit4->setText(shown.Count);
    Edit7->setText(shown.CountArc);
    Edit5->setText(shown.TimeBegin);
    Edit6->setText(shown.TimeEnd);
    // A Step outside the list clears the selection; the alias keeps its number, because
    // setCurrentRow does not send itemClicked.
    ListBox1->setCurrentRow(shown.Step >= 0 && shown.Step < ListBox1->count() ? shown.Step : -1);
    CheckBox6->setChecked(shown.ArchiveLink);

    TMyDBAlias& g = Aliases[static_cast<std::size_t>(i)];
    // An empty user list gets one blank entry, so that the single row shown has an entry to read
    // from.
    if (g.Users.empty()) g.Users.push_back({});
    const int rows = g.Users.size() < 2 ? 1 : static_cast<int>(g.Users.size());
    SGUsers->clearContents();
    SetGridRows(rows);
    for (int r = 0; r < rows; ++r) {
        SetCell(r, 0, g.Users[static_cast<std::size_t>(r)].UserName);
        SetCell(r, 1, g.Users[static_cast<std::size_t>(r)].Host);
    }
}

// Writes to CurrentGroup and not to the combo box's selection, which may already be the next
// group. A grid with one blank row is stored as one blank user, and Save removes it again.
void TFormSerSet::StoreGrid() {
    if (CurrentGroup < 0 || CurrentGroup >= static_cast<int>(Aliases.size())) return;
    TMyDBAlias& a = Aliases[static_cast<std::size_t>(CurrentGroup)];
    a.Users.resize(static_cast<std::size_t>(SGUsers->rowCount()));
    for (int r = 0; r < SGUsers->rowCount(); ++r) {
        a.Users[static_cast<std::size_t>(r)].UserName = Cell(r, 0);
        a.Users[static_cast<std::size_t>(r)].Host = Cell(r, 1);
    }
}

// The order matters: ShowGroup overwrites the grid and CurrentGroup, and StoreGrid needs both as
// they were for the group being left.
void TFormSerSet::ComboBox1Change() {
    StoreGrid();
    ShowGroup();
}

// Adds a group named by Edit1 and selects it. Its item and its alias must both be in place before
// ShowGroup, which returns early when the index lies beyond Aliases. It has no database path yet,
// so Button6 is disabled until Button3 sets one.
void TFormSerSet::Button1Click() {
    if (Edit1->text().isEmpty()) return;
    StoreGrid();
    Button1->setEnabled(false);
    Button2->setEnabled(true);
    Unchanged = false;
    ComboBox1->addItem(Edit1->text());
    ComboBox1->setCurrentIndex(ComboBox1->count() - 1);
    TMyDBAlias a;
    a.Count = "100";
    a.CountArc = "0";
    a.TimeBegin = "9";
    a.TimeEnd = "20";
    Aliases.push_back(a);
    ShowGroup();
    Panel1->setVisible(true);
}

// Removes the selected group from Aliases and the combo box at the same index, which keeps the two
// parallel. The file itself changes only in Save.
void TFormSerSet::Button2Click() {
    StoreGrid();
    Unchanged = false;
    const int i = ComboBox1->currentIndex();
    if (i < 0 || i >= static_cast<int>(Aliases.size())) return;
    Aliases.erase(Aliases.begin() + i);
    ComboBox1->removeItem(i);
    if (!Aliases.empty()) {
        // The group before the removed one is selected, or the first if there is none: removing
        // index 2 of four selects 1, removing index 0 selects 0.
        const int next = (Aliases.size() == 1 || i == 0) ? 0 : i - 1;
        ComboBox1->setCurrentIndex(next);
        CurrentGroup = -1;  // the grid shown belonged to the group just removed
        ShowGroup();
    } else {
        Button2->setEnabled(false);
        Panel1->setVisible(false);
        CurrentGroup = -1;
    }
}

void TFormSerSet::Edit1Change() {
    Button1->setEnabled(true);
}

// Adds a user to the grid only; the alias receives it at the next StoreGrid. Name and host must
// both be filled in, and each must be new across all groups.
void TFormSerSet::Button4Click() {
    if (Edit9->text().isEmpty() || Edit2->text().isEmpty()) return;
    QString normalised;
    // Rewritten before the comparison, so that a dotted address is compared and stored in its
    // normalised form.
    if (IsDottedAddress(Edit9->text(), &normalised)) Edit9->setText(normalised);
    const QString name = Edit2->text(), host = Edit9->text();
    const auto exists = [&](const QString& text, int column) {
        for (int g = 0; g < static_cast<int>(Aliases.size()); ++g) {
            // The current group is checked through the grid below, because its alias may still
            // hold the users as they were before the latest additions and removals.
            if (g == CurrentGroup) continue;
            for (const TMySettingsUser& u : Aliases[static_cast<std::size_t>(g)].Users)
                if ((column == 0 ? u.UserName : u.Host) == text) return true;
        }
        for (int r = 0; r < SGUsers->rowCount(); ++r)
            if (Cell(r, column) == text) return true;
        return false;
    };
    if (exists(name, 0)) {
        Prompts().MessageBox(Msg(43), Msg(42), BoxButtons::Ok, BoxAnswer::Ok);
        return;
    }
    if (exists(host, 1)) {
        Prompts().MessageBox(Msg(44), Msg(42), BoxButtons::Ok, BoxAnswer::Ok);
        return;
    }
    int row;
    // The blank row that stands for no users is filled in place; otherwise a row is appended, so
    // three users become four rows and the new one is row 3.
    if (SGUsers->rowCount() == 1 && Cell(0, 0).isEmpty()) {
        row = 0;
    } else {
        row = SGUsers->rowCount();
        SetGridRows(row + 1);
    }
    SetCell(row, 0, name);
    SetCell(row, 1, host);
    Unchanged = false;
}

// Moves the rows below the selected one up and drops the last. With three rows and row 1 selected,
// row 2 is copied to row 1, blanked and cut off. A last remaining row is only blanked. With no
// current cell, row 0 is taken.
void TFormSerSet::Button5Click() {
    Unchanged = false;
    const int rows = SGUsers->rowCount();
    const int selected = std::max(0, SGUsers->currentRow());
    for (int r = selected; r + 1 < rows; ++r) {
        SetCell(r, 0, Cell(r + 1, 0));
        SetCell(r, 1, Cell(r + 1, 1));
    }
    SetCell(rows - 1, 0, QString());
    SetCell(rows - 1, 1, QString());
    if (rows > 1) SetGridRows(rows - 1);
}

// Sets the database file of the selected group; cancelling the file prompt changes nothing. A name
// that does not exist yet is created at once, before the settings are saved. If that fails, the
// group keeps its former path.
void TFormSerSet::Button3Click() {
    QString path = Prompts().OpenFileName("( *.pvd )|*.pvd");
    if (path.isEmpty()) return;
    // A name whose fourth character from the end is a dot has an extension of three letters.
    if (path.size() < 4 || path[path.size() - 4] != '.') path += ".pvd";
    if (!FileExists(path)) {
        try {
            File::Create(path);
        } catch (const std::exception& e) {
            ShowErrorReport(QString::fromLocal8Bit(e.what()));
            return;
        }
    }
    if (TMyDBAlias* a = SelectedAlias()) a->Name = path;
    CurrentDBPath = path;
    Edit3->setText(ShortDbPath(path));
    Unchanged = false;
    Button6->setEnabled(true);
}

// The file is checked again, since it may have gone after the button was enabled. The archive
// limit comes from the edit as it stands now, saved or not.
void TFormSerSet::Button6Click() {
    if (CurrentDBPath.isEmpty() || !FileExists(CurrentDBPath)) return;
    const std::optional<std::int32_t> maxArchive = StrToInt(Edit7->text());
    if (!maxArchive) {
        ShowErrorReport("'" + Edit7->text() + "' is not a valid integer value");
        return;
    }
    TFormBrowser browser(CurrentDBPath, *maxArchive, 2000000, Msg(78), Msg(77), Msg(79), this);
    // The browser has read its files in its constructor; these captions have to be set before
    // PlaceLabels, which measures Label7 and Label8.
    browser.Label7->setText(Msg(80) + ShortDateText(std::time(nullptr)));
    browser.Label8->setText(Msg(81) + " " + QString::number(*maxArchive));
    browser.Button1->setText(Msg(82));
    browser.Button2->setText(Msg(83));
    browser.CheckBox1->setText(Msg(84));
    browser.PlaceLabels();
    browser.exec();
}

// This and the next handlers copy one control into the selected alias. Without a selected group
// they do nothing and leave Unchanged alone. Text is stored as typed and not converted here.
void TFormSerSet::Edit4Change() {
    if (TMyDBAlias* a = SelectedAlias()) {
        a->Count = Edit4->text();
        Unchanged = false;
    }
}
void TFormSerSet::Edit7Change() {
    if (TMyDBAlias* a = SelectedAlias()) {
        a->CountArc = Edit7->text();
        Unchanged = false;
    }
}
void TFormSerSet::Edit5Change() {
    if (TMyDBAlias* a = SelectedAlias()) {
        a->TimeBegin = Edit5->text();
        Unchanged = false;
    }
}
void TFormSerSet::Edit6Change() {
    if (TMyDBAlias* a = SelectedAlias()) {
        a->TimeEnd = Edit6->text();
        Unchanged = false;
    }
}
// Stores the row index, 0 to 2, and not the number shown in the entry.
void TFormSerSet::ListBox1Click() {
    if (TMyDBAlias* a = SelectedAlias()) {
        a->Step = ListBox1->currentRow();
        Unchanged = false;
    }
}
void TFormSerSet::CheckBox6Click() {
    if (TMyDBAlias* a = SelectedAlias()) {
        a->ArchiveLink = CheckBox6->isChecked();
        Unchanged = false;
    }
}
// The port belongs to no group; Save reads it straight from the edit.
void TFormSerSet::Edit17Change() {
    Unchanged = false;
}
// Serves CheckBox1, cbTCPNoDelay and ListBox2, whose states Save also reads directly.
void TFormSerSet::Edit2Change() {
    Unchanged = false;
}

// isDigit also accepts digits of other scripts, so the code has to lie below 128 as well.
// Backspace passes; other control characters are refused like letters.
bool TFormSerSet::Edit4KeyPress(QChar key) {
    if (key.isDigit() && key.unicode() < 128) return true;
    if (key == QChar('\b')) return true;
    QApplication::beep();
    return false;
}

// A colon is refused because "::" separates host and name in the saved user entries.
bool TFormSerSet::Edit2KeyPress(QChar key) {
    if (key != QChar(':')) return true;
    QApplication::beep();
    return false;
}

// The column is -1 without a current cell, so the test refuses that case together with the name
// column 0.
bool TFormSerSet::SGUsersKeyPress(QChar key) {
    if (SGUsers->currentColumn() <= 0 || key == QChar(':')) {
        QApplication::beep();
        return false;
    }
    Unchanged = false;
    return true;
}

bool TFormSerSet::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Only typed characters reach the filters, as key presses did; moving keys pass.
    const QString text = key->text();
    // Delete and Tab can carry a character in their text, yet have to work as editing and moving
    // keys.
    if (text.isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
        key->key() == Qt::Key_Backtab)
        return QDialog::eventFilter(watched, event);
    const QChar c = text[0];
    bool accepted = true;
    if (watched == Edit4 || watched == Edit5 || watched == Edit6 || watched == Edit7 ||
        watched == Edit17)
        accepted = Edit4KeyPress(c);
    else if (watched == Edit2 || watched == Edit9)
        accepted = Edit2KeyPress(c);
    else if (watched == SGUsers)
        accepted = SGUsersKeyPress(c);
    // Returning true swallows the key, so a refused character does not reach the control.
    return accepted ? QDialog::eventFilter(watched, event) : true;
}

// Writes all settings to the file, numbering groups and users from 1 in their present order.
// Aliases must be up to date, so OnClose runs StoreGrid first. An exception from a write leaves
// the function before the closing message.
void TFormSerSet::Save() {
    ProfileFile& ini = *ini_;
    ini.WriteString(kSectionOptions, "Language", QString::number(ListBox2->currentRow()));
    ini.WriteString(kSectionNetwork, "Port", Edit17->text());
    ini.WriteString(kSectionNetwork, "DirectSend", CheckBox1->isChecked() ? "1" : "0");
    ini.WriteString(kSectionNetwork, "TCPNoDelay", cbTCPNoDelay->isChecked() ? "1" : "0");
    const int count = static_cast<int>(Aliases.size());
    ini.WriteString(kSectionDataBases, "Count", QString::number(count));
    for (int n = 1; n <= count; ++n)
        ini.WriteString(kSectionDataBases, "Alias" + QString::number(n),
                        ComboBox1->itemText(n - 1));
    for (int n = 1; n <= count; ++n) {
        TMyDBAlias& a = Aliases[static_cast<std::size_t>(n - 1)];
        const QString section = GroupSectionName(n);
        ini.WriteString(section, "Name", a.Name);
        ini.WriteString(section, "Count", a.Count);
        ini.WriteString(section, "CountArc", a.CountArc);
        // At most two characters are kept, so "20:00" is saved as "20".
        ini.WriteString(section, "Time Begin", a.TimeBegin.left(2));
        ini.WriteString(section, "Time End", a.TimeEnd.left(2));
        ini.WriteString(section, "Step", QString::number(a.Step));
        ini.WriteString(section, "Archive Link", a.ArchiveLink ? "1" : "0");
        // A single user without a name is the grid's blank row and is not written, which makes
        // UserCount 0.
        if (a.Users.size() == 1 && a.Users[0].UserName.isEmpty()) a.Users.clear();
        const int users = static_cast<int>(a.Users.size());
        ini.WriteString(section, "UserCount", QString::number(users));
        for (int k = 1; k <= users; ++k) {
            const TMySettingsUser& u = a.Users[static_cast<std::size_t>(k - 1)];
            ini.WriteString(section, "User_" + QString::number(k), u.Host + "::" + u.UserName);
        }
        // UserCount still holds the number read at loading. A group loaded with five users and now
        // holding three loses the keys User_4 and User_5.
        for (int k = users + 1; k <= a.UserCount; ++k)
            ini.DeleteKey(section, "User_" + QString::number(k));
    }
    // Numbers no longer in use are cleared: with four groups loaded and two left, Alias3 and
    // Alias4 and their sections go.
    for (int k = count + 1; k <= LoadedGroupCount; ++k) {
        ini.DeleteKey(kSectionDataBases, "Alias" + QString::number(k));
        ini.EraseSection(GroupSectionName(k));
    }
    Prompts().MessageBox(Msg(48), Msg(42), BoxButtons::Ok, BoxAnswer::Ok);
}

// StoreGrid comes first, so that the last grid changes are part of what is saved. The question
// appears only after a change, and answering No discards the edits. After the reset of ini_ Save
// can no longer be called.
void TFormSerSet::OnClose() {
    StoreGrid();
    if (!Unchanged && Prompts().MessageBox(Msg(47), Msg(42), BoxButtons::YesNo, BoxAnswer::Yes) ==
                          BoxAnswer::Yes) {
        try {
            Save();
        } catch (const std::exception& e) {
            // What was written before the failing key stays in the file.
            ShowErrorReport(QString::fromLocal8Bit(e.what()));
        }
    }
    ini_.reset();
    if (FormSerSet == this) FormSerSet = nullptr;
}

// Closing is accepted whatever the user answers and even if saving failed.
void TFormSerSet::closeEvent(QCloseEvent* event) {
    // The dialog the Settings command made goes when it closes; the next one reads the file anew.
    const bool made = FormSerSet == this;
    OnClose();
    event->accept();
    // Deferred, because the object is still handling its own close event.
    if (made) deleteLater();
}

// Brings an open dialog to the front instead of making a second one, so that its unsaved edits
// stay. The call returns at once, as show does not wait for closing.
void ShowSettingsDialog() {
    if (FormSerSet) {
        FormSerSet->show();
        FormSerSet->raise();
        FormSerSet->activateWindow();
        return;
    }
    FormSerSet = new TFormSerSet();
    // closeEvent schedules the deletion itself, so Qt is not to do it as well.
    FormSerSet->setAttribute(Qt::WA_DeleteOnClose, false);
    FormSerSet->show();
}

}  // namespace pv
