#include "app/SettingsDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>

#include "app/Dialogs.h"
#include "app/StructureDialog.h"
#include "core/Config.h"
#include "core/Messages.h"
#include "core/Paths.h"
#include "net/Registry.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "platform/UiThread.h"

namespace pv {

SettingsDialog* g_settingsDialog = nullptr;

namespace {

// A failure while reading the file: the guard of the opening shows row 46.
struct LoadFailure {};

std::int32_t MustBeInt(const QString& text) {
    std::optional<std::int32_t> v = StrToInt(text);
    if (!v) throw LoadFailure{};
    return *v;
}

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
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setGeometry(at.adjusted(0, 7, 0, 0));
    auto* label = MakeLabel(parent, titleName, title, at.x() + 8, at.y());
    label->setAutoFillBackground(true);
    label->raise();
    return label;
}

}  // namespace

QString ShortDbPath(const QString& path) {
    return ".." + path.right(20);
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("settingsDialog");
    setWindowTitle("Server Settings");
    setFixedSize(678, 478);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    BuildControls();
    OnCreate();
}

SettingsDialog::~SettingsDialog() {
    if (g_settingsDialog == this) g_settingsDialog = nullptr;
}

void SettingsDialog::BuildControls() {
    // Groups frame, upper left.
    groupsFrame = MakeFrame(this, "groupsFrame", " Groups  ", {8, 4, 330, 318});
    removeGroupButton = MakeButton(this, "removeGroupButton", "-", {16, 24, 25, 25});
    addGroupButton = MakeButton(this, "addGroupButton", "+", {45, 24, 25, 25});
    addGroupButton->setEnabled(false);
    groupNameEdit = MakeEdit(this, "groupNameEdit", "", {76, 26, 254, 22});
    groupCombo = new QComboBox(this);
    groupCombo->setObjectName("groupCombo");
    groupCombo->setGeometry(16, 56, 314, 24);
    groupCombo->setEditable(false);

    groupPanel = new QWidget(this);
    groupPanel->setObjectName("groupPanel");
    groupPanel->setGeometry(16, 86, 314, 196);
    databaseNameLabel = MakeLabel(groupPanel, "databaseNameLabel", "Database Name", 0, 4);
    databasePathEdit = MakeEdit(groupPanel, "databasePathEdit", "", {0, 22, 228, 22});
    databasePathEdit->setReadOnly(true);
    browseButton = MakeButton(groupPanel, "browseButton", "Browse", {234, 20, 80, 26});
    countLabel = MakeLabel(groupPanel, "countLabel", "Count of Records:", 0, 56);
    countEdit = MakeEdit(groupPanel, "countEdit", "365", {244, 52, 70, 22});
    archiveCountLabel = MakeLabel(groupPanel, "archiveCountLabel", "Count of Archive Records:", 0, 84);
    archiveCountEdit = MakeEdit(groupPanel, "archiveCountEdit", "365", {244, 80, 70, 22});
    timeBeginLabel = MakeLabel(groupPanel, "timeBeginLabel", "Time Begin", 0, 112);
    timeBeginEdit = MakeEdit(groupPanel, "timeBeginEdit", "9", {104, 108, 50, 22});
    timeEndLabel = MakeLabel(groupPanel, "timeEndLabel", "Time End", 164, 112);
    timeEndEdit = MakeEdit(groupPanel, "timeEndEdit", "20", {264, 108, 50, 22});
    stepLabel = MakeLabel(groupPanel, "stepLabel", "Step:", 0, 140);
    stepList = new QListWidget(groupPanel);
    stepList->setObjectName("stepList");
    stepList->setGeometry(104, 138, 120, 56);
    autoArchiveCheck = new QCheckBox("Auto Archive", groupPanel);
    autoArchiveCheck->setObjectName("autoArchiveCheck");
    autoArchiveCheck->move(230, 140);
    autoArchiveCheck->setVisible(false);
    structureButton = MakeButton(this, "structureButton", "Structure", {16, 288, 100, 26});

    // Language and network frames side by side under it.
    languageFrame = MakeFrame(this, "languageFrame", " Language ", {8, 330, 160, 140});
    languageList = new QListWidget(this);
    languageList->setObjectName("languageList");
    languageList->setGeometry(16, 352, 144, 44);
    networkFrame = MakeFrame(this, "networkFrame", " Net ", {176, 330, 162, 140});
    portLabel = MakeLabel(this, "portLabel", "Port:", 184, 356);
    portEdit = MakeEdit(this, "portEdit", "6340", {264, 352, 66, 22});
    directSendCheck = new QCheckBox("Direct Send", this);
    directSendCheck->setObjectName("directSendCheck");
    directSendCheck->setGeometry(184, 386, 150, 22);
    noDelayCheck = new QCheckBox("TCP No Delay", this);
    noDelayCheck->setObjectName("noDelayCheck");
    noDelayCheck->setGeometry(184, 414, 150, 22);

    // Users, the right half.
    usersLabel = MakeLabel(this, "usersLabel", "Users in this group:", 352, 8);
    userNameLabel = MakeLabel(this, "userNameLabel", "User Name", 352, 32);
    userNameEdit = MakeEdit(this, "userNameEdit", "New User", {352, 50, 187, 22});
    hostLabel = MakeLabel(this, "hostLabel", "Hostname", 545, 32);
    hostEdit = MakeEdit(this, "hostEdit", "NewHost", {545, 50, 125, 22});
    addUserButton = MakeButton(this, "addUserButton", "+", {352, 80, 25, 25});
    removeUserButton = MakeButton(this, "removeUserButton", "-", {382, 80, 25, 25});
    usersGrid = new QTableWidget(1, 2, this);
    usersGrid->setObjectName("usersGrid");
    usersGrid->setGeometry(352, 112, 318, 358);
    usersGrid->setColumnWidth(0, 187);
    usersGrid->setColumnWidth(1, 103);
    usersGrid->verticalHeader()->setVisible(false);
    usersGrid->verticalHeader()->setDefaultSectionSize(18);
    usersGrid->verticalHeader()->setMinimumSectionSize(18);
    usersGrid->horizontalHeader()->setHighlightSections(false);
    // The host column takes the rest of the grid's width, so that its caption is never cut.
    usersGrid->horizontalHeader()->setStretchLastSection(true);
    usersGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    usersGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    usersGrid->setHorizontalHeaderLabels({"User Name", "Hostname(or IP)"});

    connect(groupCombo, &QComboBox::activated, this, &SettingsDialog::groupChosen);
    connect(addGroupButton, &QPushButton::clicked, this, &SettingsDialog::addGroupClicked);
    connect(removeGroupButton, &QPushButton::clicked, this, &SettingsDialog::removeGroupClicked);
    connect(groupNameEdit, &QLineEdit::textChanged, this, &SettingsDialog::groupNameEdited);
    connect(addUserButton, &QPushButton::clicked, this, &SettingsDialog::addUserClicked);
    connect(removeUserButton, &QPushButton::clicked, this, &SettingsDialog::removeUserClicked);
    connect(browseButton, &QPushButton::clicked, this, &SettingsDialog::browseClicked);
    connect(structureButton, &QPushButton::clicked, this, &SettingsDialog::structureClicked);
    connect(countEdit, &QLineEdit::textChanged, this, &SettingsDialog::countEdited);
    connect(archiveCountEdit, &QLineEdit::textChanged, this, &SettingsDialog::archiveCountEdited);
    connect(timeBeginEdit, &QLineEdit::textChanged, this, &SettingsDialog::timeBeginEdited);
    connect(timeEndEdit, &QLineEdit::textChanged, this, &SettingsDialog::timeEndEdited);
    connect(stepList, &QListWidget::itemClicked, this, &SettingsDialog::stepClicked);
    connect(autoArchiveCheck, &QCheckBox::toggled, this, &SettingsDialog::autoArchiveClicked);
    connect(portEdit, &QLineEdit::textChanged, this, &SettingsDialog::portEdited);
    connect(directSendCheck, &QCheckBox::clicked, this, &SettingsDialog::markChanged);
    connect(languageList, &QListWidget::itemClicked, this, &SettingsDialog::markChanged);
    connect(noDelayCheck, &QCheckBox::clicked, this, &SettingsDialog::markChanged);
    for (QLineEdit* e : {countEdit, timeBeginEdit, timeEndEdit, archiveCountEdit, portEdit, userNameEdit, hostEdit})
        e->installEventFilter(this);
    usersGrid->installEventFilter(this);
    // Enter in an edit must not press a button (the first one removes the group).
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
}

// Opening: the file is read afresh; a missing one is written with the defaults first.
void SettingsDialog::OnCreate() {
    AssertUiThread();
    Unchanged = true;
    const bool remembered = Unchanged;

    const QString path = ExeDir + "/" + kIniFileName;
    const bool existed = FileExists(path);
    ini_ = std::make_unique<ProfileFile>(path);
    if (!existed) WriteDefaultIni(*ini_);

    std::int32_t language = StrToInt(ini_->ReadString(kSectionOptions, "Language")).value_or(0);
    if (language > 1) language = 1;
    g_settings.LanguageValue = language;

    groupsFrame->setText(Msg(49));
    databaseNameLabel->setText(Msg(50));
    browseButton->setText(Msg(51));
    countLabel->setText(Msg(65));
    archiveCountLabel->setText(Msg(66));
    timeBeginLabel->setText(Msg(57));
    timeEndLabel->setText(Msg(58));
    stepLabel->setText(Msg(56));
    autoArchiveCheck->setText(Msg(67));
    structureButton->setText(Msg(52));
    languageFrame->setText(Msg(70));
    networkFrame->setText(Msg(60));
    portLabel->setText(Msg(61));
    directSendCheck->setText(Msg(62));
    noDelayCheck->setText(Msg(76));
    usersLabel->setText(Msg(53));
    userNameLabel->setText(Msg(54));
    hostLabel->setText(Msg(55));
    usersGrid->setHorizontalHeaderLabels({Msg(54), Msg(55)});
    for (QLabel* l : {groupsFrame, databaseNameLabel, countLabel, archiveCountLabel, timeBeginLabel, timeEndLabel, stepLabel, languageFrame, networkFrame,
                      portLabel, usersLabel, userNameLabel, hostLabel})
        l->adjustSize();
    stepList->addItems({"1 " + Msg(63), "2 " + Msg(64), "3 " + Msg(64)});
    languageList->addItems({Msg(68), Msg(69)});
    languageList->setCurrentRow(language >= 0 ? language : -1);

    try {
        const ProfileSection net = ini_->ReadSection(kSectionNetwork);
        portEdit->setText(net.Value("Port"));
        const std::optional<std::int32_t> direct = StrToInt(net.Value("DirectSend"));
        const std::optional<std::int32_t> noDelay = StrToInt(net.Value("TCPNoDelay"));
        if (direct && noDelay) {
            directSendCheck->setChecked(*direct == 1);
            noDelayCheck->setChecked(*noDelay == 1);
        } else {
            directSendCheck->setChecked(true);
            noDelayCheck->setChecked(true);
        }
        if (noDelay) SetTCPNoDelay(*noDelay == 1);

        const ProfileSection dbs = ini_->ReadSection(kSectionDataBases);
        LoadedGroupCount = MustBeInt(dbs.Value("Count"));
        if (LoadedGroupCount < 0) throw LoadFailure{};
        EditedGroups.resize(static_cast<std::size_t>(LoadedGroupCount));
        for (int n = 1; n <= LoadedGroupCount; ++n)
            groupCombo->addItem(dbs.Value("Alias" + QString::number(n)));
        if (LoadedGroupCount == 0) groupPanel->setVisible(false);

        for (int n = 1; n <= LoadedGroupCount; ++n) {
            const ProfileSection g = ini_->ReadSection(GroupSectionName(n));
            SettingsGroup& a = EditedGroups[static_cast<std::size_t>(n - 1)];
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
                SettingsUser& u = a.Users[static_cast<std::size_t>(k - 1)];
                const qsizetype at = value.indexOf("::");
                if (at >= 0) {
                    u.Host = value.left(at);
                    u.UserName = value.mid(at + 2);
                } else {
                    u.UserName = value.mid(1);
                }
            }
        }
        if (groupCombo->count() > 0) {
            groupCombo->setCurrentIndex(0);
            ShowGroup();
        }
    } catch (...) {
        groupCombo->setCurrentIndex(-1);
        Prompts().MessageBox(Msg(46), Msg(45), BoxButtons::Ok, BoxAnswer::Ok);
    }
    Unchanged = remembered;
}

SettingsGroup* SettingsDialog::SelectedAlias() {
    const int i = groupCombo->currentIndex();
    if (i < 0 || i >= static_cast<int>(EditedGroups.size())) return nullptr;
    return &EditedGroups[static_cast<std::size_t>(i)];
}

QString SettingsDialog::Cell(int row, int column) const {
    const QTableWidgetItem* item = usersGrid->item(row, column);
    return item ? item->text() : QString();
}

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
    if (i < 0 || i >= static_cast<int>(EditedGroups.size())) return;
    CurrentGroup = i;
    SettingsGroup& a = EditedGroups[static_cast<std::size_t>(i)];
    CurrentDBPath = a.Name;
    structureButton->setEnabled(!CurrentDBPath.isEmpty() && FileExists(CurrentDBPath));
    databasePathEdit->setText(ShortDbPath(CurrentDBPath));
    // Copies first: each assignment runs its edit's change handler, which stores the edit back.
    const SettingsGroup shown = a;
    countEdit->setText(shown.Count);
    archiveCountEdit->setText(shown.CountArc);
    timeBeginEdit->setText(shown.TimeBegin);
    timeEndEdit->setText(shown.TimeEnd);
    stepList->setCurrentRow(shown.Step >= 0 && shown.Step < stepList->count() ? shown.Step : -1);
    autoArchiveCheck->setChecked(shown.ArchiveLink);

    SettingsGroup& g = EditedGroups[static_cast<std::size_t>(i)];
    if (g.Users.empty()) g.Users.push_back({});
    const int rows = g.Users.size() < 2 ? 1 : static_cast<int>(g.Users.size());
    usersGrid->clearContents();
    SetGridRows(rows);
    for (int r = 0; r < rows; ++r) {
        SetCell(r, 0, g.Users[static_cast<std::size_t>(r)].UserName);
        SetCell(r, 1, g.Users[static_cast<std::size_t>(r)].Host);
    }
}

void SettingsDialog::StoreGrid() {
    if (CurrentGroup < 0 || CurrentGroup >= static_cast<int>(EditedGroups.size())) return;
    SettingsGroup& a = EditedGroups[static_cast<std::size_t>(CurrentGroup)];
    a.Users.resize(static_cast<std::size_t>(usersGrid->rowCount()));
    for (int r = 0; r < usersGrid->rowCount(); ++r) {
        a.Users[static_cast<std::size_t>(r)].UserName = Cell(r, 0);
        a.Users[static_cast<std::size_t>(r)].Host = Cell(r, 1);
    }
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
    SettingsGroup a;
    a.Count = "100";
    a.CountArc = "0";
    a.TimeBegin = "9";
    a.TimeEnd = "20";
    EditedGroups.push_back(a);
    ShowGroup();
    groupPanel->setVisible(true);
}

void SettingsDialog::removeGroupClicked() {
    AssertUiThread();
    StoreGrid();
    Unchanged = false;
    const int i = groupCombo->currentIndex();
    if (i < 0 || i >= static_cast<int>(EditedGroups.size())) return;
    EditedGroups.erase(EditedGroups.begin() + i);
    groupCombo->removeItem(i);
    if (!EditedGroups.empty()) {
        const int next = (EditedGroups.size() == 1 || i == 0) ? 0 : i - 1;
        groupCombo->setCurrentIndex(next);
        CurrentGroup = -1;  // the grid shown belonged to the group just removed
        ShowGroup();
    } else {
        removeGroupButton->setEnabled(false);
        groupPanel->setVisible(false);
        CurrentGroup = -1;
    }
}

void SettingsDialog::groupNameEdited() {
    AssertUiThread();
    addGroupButton->setEnabled(true);
}

void SettingsDialog::addUserClicked() {
    AssertUiThread();
    if (hostEdit->text().isEmpty() || userNameEdit->text().isEmpty()) return;
    QString normalised;
    if (IsDottedAddress(hostEdit->text(), &normalised)) hostEdit->setText(normalised);
    const QString name = userNameEdit->text(), host = hostEdit->text();
    const auto exists = [&](const QString& text, int column) {
        for (int g = 0; g < static_cast<int>(EditedGroups.size()); ++g) {
            if (g == CurrentGroup) continue;
            for (const SettingsUser& u : EditedGroups[static_cast<std::size_t>(g)].Users)
                if ((column == 0 ? u.UserName : u.Host) == text) return true;
        }
        for (int r = 0; r < usersGrid->rowCount(); ++r)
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
    if (CurrentDBPath.isEmpty() || !FileExists(CurrentDBPath)) return;
    const std::optional<std::int32_t> maxArchive = StrToInt(archiveCountEdit->text());
    if (!maxArchive) {
        ShowErrorReport("'" + archiveCountEdit->text() + "' is not a valid integer value");
        return;
    }
    StructureDialog browser(CurrentDBPath, *maxArchive, 2000000, Msg(78), Msg(77), Msg(79), this);
    browser.currentDateLabel->setText(Msg(80) + ShortDateText(std::time(nullptr)));
    browser.maxArchiveLabel->setText(Msg(81) + " " + QString::number(*maxArchive));
    browser.cancelButton->setText(Msg(82));
    browser.applyButton->setText(Msg(83));
    browser.copyCheck->setText(Msg(84));
    browser.PlaceLabels();
    browser.exec();
}

void SettingsDialog::countEdited() {
    AssertUiThread();
    if (SettingsGroup* a = SelectedAlias()) {
        a->Count = countEdit->text();
        Unchanged = false;
    }
}
void SettingsDialog::archiveCountEdited() {
    AssertUiThread();
    if (SettingsGroup* a = SelectedAlias()) {
        a->CountArc = archiveCountEdit->text();
        Unchanged = false;
    }
}
void SettingsDialog::timeBeginEdited() {
    AssertUiThread();
    if (SettingsGroup* a = SelectedAlias()) {
        a->TimeBegin = timeBeginEdit->text();
        Unchanged = false;
    }
}
void SettingsDialog::timeEndEdited() {
    AssertUiThread();
    if (SettingsGroup* a = SelectedAlias()) {
        a->TimeEnd = timeEndEdit->text();
        Unchanged = false;
    }
}
void SettingsDialog::stepClicked() {
    AssertUiThread();
    if (SettingsGroup* a = SelectedAlias()) {
        a->Step = stepList->currentRow();
        Unchanged = false;
    }
}
void SettingsDialog::autoArchiveClicked() {
    AssertUiThread();
    if (SettingsGroup* a = SelectedAlias()) {
        a->ArchiveLink = autoArchiveCheck->isChecked();
        Unchanged = false;
    }
}
void SettingsDialog::portEdited() {
    AssertUiThread();
    Unchanged = false;
}
void SettingsDialog::markChanged() {
    Unchanged = false;
}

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

bool SettingsDialog::GridKeyAllowed(QChar key) {
    if (usersGrid->currentColumn() <= 0 || key == QChar(':')) {
        QApplication::beep();
        return false;
    }
    Unchanged = false;
    return true;
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Only typed characters reach the filters, as key presses did; moving keys pass.
    const QString text = key->text();
    if (text.isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
        key->key() == Qt::Key_Backtab)
        return QDialog::eventFilter(watched, event);
    const QChar c = text[0];
    bool accepted = true;
    if (watched == countEdit || watched == timeBeginEdit || watched == timeEndEdit || watched == archiveCountEdit ||
        watched == portEdit)
        accepted = DigitKeyAllowed(c);
    else if (watched == userNameEdit || watched == hostEdit)
        accepted = NameKeyAllowed(c);
    else if (watched == usersGrid)
        accepted = GridKeyAllowed(c);
    return accepted ? QDialog::eventFilter(watched, event) : true;
}

void SettingsDialog::Save() {
    AssertUiThread();
    ProfileFile& ini = *ini_;
    ini.WriteString(kSectionOptions, "Language", QString::number(languageList->currentRow()));
    ini.WriteString(kSectionNetwork, "Port", portEdit->text());
    ini.WriteString(kSectionNetwork, "DirectSend", directSendCheck->isChecked() ? "1" : "0");
    ini.WriteString(kSectionNetwork, "TCPNoDelay", noDelayCheck->isChecked() ? "1" : "0");
    const int count = static_cast<int>(EditedGroups.size());
    ini.WriteString(kSectionDataBases, "Count", QString::number(count));
    for (int n = 1; n <= count; ++n)
        ini.WriteString(kSectionDataBases, "Alias" + QString::number(n),
                        groupCombo->itemText(n - 1));
    for (int n = 1; n <= count; ++n) {
        SettingsGroup& a = EditedGroups[static_cast<std::size_t>(n - 1)];
        const QString section = GroupSectionName(n);
        ini.WriteString(section, "Name", a.Name);
        ini.WriteString(section, "Count", a.Count);
        ini.WriteString(section, "CountArc", a.CountArc);
        ini.WriteString(section, "Time Begin", a.TimeBegin.left(2));
        ini.WriteString(section, "Time End", a.TimeEnd.left(2));
        ini.WriteString(section, "Step", QString::number(a.Step));
        ini.WriteString(section, "Archive Link", a.ArchiveLink ? "1" : "0");
        if (a.Users.size() == 1 && a.Users[0].UserName.isEmpty()) a.Users.clear();
        const int users = static_cast<int>(a.Users.size());
        ini.WriteString(section, "UserCount", QString::number(users));
        for (int k = 1; k <= users; ++k) {
            const SettingsUser& u = a.Users[static_cast<std::size_t>(k - 1)];
            ini.WriteString(section, "User_" + QString::number(k), u.Host + "::" + u.UserName);
        }
        for (int k = users + 1; k <= a.UserCount; ++k)
            ini.DeleteKey(section, "User_" + QString::number(k));
    }
    for (int k = count + 1; k <= LoadedGroupCount; ++k) {
        ini.DeleteKey(kSectionDataBases, "Alias" + QString::number(k));
        ini.EraseSection(GroupSectionName(k));
    }
    Prompts().MessageBox(Msg(48), Msg(42), BoxButtons::Ok, BoxAnswer::Ok);
}

void SettingsDialog::OnClose() {
    AssertUiThread();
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
    if (g_settingsDialog == this) g_settingsDialog = nullptr;
}

void SettingsDialog::closeEvent(QCloseEvent* event) {
    // The dialog the Settings command made goes when it closes; the next one reads the file anew.
    const bool made = g_settingsDialog == this;
    OnClose();
    event->accept();
    if (made) deleteLater();
}

void ShowSettingsDialog() {
    AssertUiThread();
    if (g_settingsDialog) {
        g_settingsDialog->show();
        g_settingsDialog->raise();
        g_settingsDialog->activateWindow();
        return;
    }
    g_settingsDialog = new SettingsDialog();
    g_settingsDialog->setAttribute(Qt::WA_DeleteOnClose, false);
    g_settingsDialog->show();
}

}  // namespace pv
