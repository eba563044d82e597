// The Settings dialog's controls: where each stands, its caption, and the handler it runs.
#include <QFrame>
#include <QHeaderView>

#include "app/SettingsDialog.h"
#include "core/Messages.h"

namespace pv {

namespace {

// The controls are placed by hand without a layout, so adjustSize is what gives the label room for
// its text. The parent widget owns the label and deletes it.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// The text is in place before ConnectHandlers runs, so these starting values run no change handler
// and do not count as edits.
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
    // The frame is a sibling of what is drawn inside it, not the parent, so those controls use the
    // dialog's coordinates and lie above the frame because they are made later. Only the title is
    // returned, as SetCaptions has to translate it.
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    // The top edge moves down 7 pixels and the bottom stays. For {8, 4, 330, 318} the frame starts
    // at y 11 and is 311 high, while the title is put at (16, 4), across the edge.
    frame->setGeometry(at.adjusted(0, 7, 0, 0));
    auto* label = MakeLabel(parent, titleName, title, at.x() + 8, at.y());
    label->setAutoFillBackground(true);
    label->raise();
    return label;
}

}  // namespace

// Groups frame, upper left.
void SettingsDialog::BuildGroupControls() {
    groupsFrame = MakeFrame(this, "groupsFrame", " Groups  ", {8, 4, 330, 318});
    removeGroupButton = MakeButton(this, "removeGroupButton", "-", {16, 24, 25, 25});
    addGroupButton = MakeButton(this, "addGroupButton", "+", {45, 24, 25, 25});
    addGroupButton->setEnabled(false);
    groupNameEdit = MakeEdit(this, "groupNameEdit", "", {76, 26, 254, 22});
    groupCombo = new QComboBox(this);
    groupCombo->setObjectName("groupCombo");
    groupCombo->setGeometry(16, 56, 314, 24);
    groupCombo->setEditable(false);

    // The group's fields share this panel, so that hiding it hides them together when there is no
    // group. Its children are placed from the panel's corner, not the dialog's.
    groupPanel = new QWidget(this);
    groupPanel->setObjectName("groupPanel");
    groupPanel->setGeometry(16, 86, 314, 196);
    databaseNameLabel = MakeLabel(groupPanel, "databaseNameLabel", "Database Name", 0, 4);
    databasePathEdit = MakeEdit(groupPanel, "databasePathEdit", "", {0, 22, 228, 22});
    // The edit shows a shortened path that cannot be used to open the file. The full one is in
    // CurrentDBPath, and browseClicked is the way to change it.
    databasePathEdit->setReadOnly(true);
    browseButton = MakeButton(groupPanel, "browseButton", "Browse", {234, 20, 80, 26});
    countLabel = MakeLabel(groupPanel, "countLabel", "Count of Records:", 0, 56);
    countEdit = MakeEdit(groupPanel, "countEdit", "365", {244, 52, 70, 22});
    archiveCountLabel =
        MakeLabel(groupPanel, "archiveCountLabel", "Count of Archive Records:", 0, 84);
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
    // The box is hidden but still takes part: ShowGroup sets it from ArchiveLink, and its handler
    // stores the value back.
    autoArchiveCheck->setVisible(false);
    // This button belongs to the dialog, not the panel, so it stays visible when the panel is
    // hidden. It stands at y 288, below the panel's end at 86 + 196 = 282.
    structureButton = MakeButton(this, "structureButton", "Structure", {16, 288, 100, 26});
}

// Language and network frames side by side under the groups.
void SettingsDialog::BuildOptionControls() {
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
}

// Users, the right half.
void SettingsDialog::BuildUserControls() {
    usersLabel = MakeLabel(this, "usersLabel", "Users in this group:", 352, 8);
    userNameLabel = MakeLabel(this, "userNameLabel", "User Name", 352, 32);
    userNameEdit = MakeEdit(this, "userNameEdit", "New User", {352, 50, 187, 22});
    hostLabel = MakeLabel(this, "hostLabel", "Hostname", 545, 32);
    hostEdit = MakeEdit(this, "hostEdit", "NewHost", {545, 50, 125, 22});
    addUserButton = MakeButton(this, "addUserButton", "+", {352, 80, 25, 25});
    removeUserButton = MakeButton(this, "removeUserButton", "-", {382, 80, 25, 25});
    // The grid has one row from the start: removeUserClicked blanks the last row by its index and
    // counts on there being at least one.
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
}

void SettingsDialog::ConnectHandlers() {
    // activated is emitted for the user's choice and not when code sets the index. Such code
    // therefore has to call ShowGroup itself, as ShowModel and the add and remove handlers do.
    connect(groupCombo, &QComboBox::activated, this, &SettingsDialog::groupChosen);
    connect(addGroupButton, &QPushButton::clicked, this, &SettingsDialog::addGroupClicked);
    connect(removeGroupButton, &QPushButton::clicked, this, &SettingsDialog::removeGroupClicked);
    connect(groupNameEdit, &QLineEdit::textChanged, this, &SettingsDialog::groupNameEdited);
    connect(addUserButton, &QPushButton::clicked, this, &SettingsDialog::addUserClicked);
    connect(removeUserButton, &QPushButton::clicked, this, &SettingsDialog::removeUserClicked);
    connect(browseButton, &QPushButton::clicked, this, &SettingsDialog::browseClicked);
    connect(structureButton, &QPushButton::clicked, this, &SettingsDialog::structureClicked);
    // textChanged also fires when code sets the text, so ShowGroup runs these handlers while it
    // fills the edits. They write to the group the combo selects, which must already be the one
    // being shown.
    connect(countEdit, &QLineEdit::textChanged, this, &SettingsDialog::countEdited);
    connect(archiveCountEdit, &QLineEdit::textChanged, this, &SettingsDialog::archiveCountEdited);
    connect(timeBeginEdit, &QLineEdit::textChanged, this, &SettingsDialog::timeBeginEdited);
    connect(timeEndEdit, &QLineEdit::textChanged, this, &SettingsDialog::timeEndEdited);
    connect(stepList, &QListWidget::itemClicked, this, &SettingsDialog::stepClicked);
    connect(autoArchiveCheck, &QCheckBox::toggled, this, &SettingsDialog::autoArchiveClicked);
    connect(portEdit, &QLineEdit::textChanged, this, &SettingsDialog::portEdited);
    // clicked, unlike toggled, stays silent when ShowModel sets the box, so filling the dialog
    // does not count as a change.
    connect(directSendCheck, &QCheckBox::clicked, this, &SettingsDialog::markChanged);
    connect(languageList, &QListWidget::itemClicked, this, &SettingsDialog::markChanged);
    connect(noDelayCheck, &QCheckBox::clicked, this, &SettingsDialog::markChanged);
    // eventFilter picks its rule by comparing the watched control. An edit added here needs a
    // branch there too, or its keys pass unchecked.
    for (QLineEdit* e : {countEdit, timeBeginEdit, timeEndEdit, archiveCountEdit, portEdit,
                         userNameEdit, hostEdit})
        e->installEventFilter(this);
    usersGrid->installEventFilter(this);
    // Enter in an edit must not press a button (the first one removes the group).
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
}

// Replaces the built-in English captions with the texts from Msg. OnCreate calls it once for a
// dialog; a second call would append the step and language entries again.
void SettingsDialog::SetCaptions() {
    groupsFrame->setText(Msg(Row::GroupsFrame));
    databaseNameLabel->setText(Msg(Row::DatabaseLabel));
    browseButton->setText(Msg(Row::BrowseButton));
    countLabel->setText(Msg(Row::RecordCount));
    archiveCountLabel->setText(Msg(Row::ArchiveRecordCount));
    timeBeginLabel->setText(Msg(Row::StartingTime));
    timeEndLabel->setText(Msg(Row::FinishingTime));
    stepLabel->setText(Msg(Row::StepLabel));
    autoArchiveCheck->setText(Msg(Row::AutoArchive));
    structureButton->setText(Msg(Row::StructureButton));
    languageFrame->setText(Msg(Row::LanguageFrame));
    networkFrame->setText(Msg(Row::NetworkFrame));
    portLabel->setText(Msg(Row::PortLabel));
    directSendCheck->setText(Msg(Row::DirectSending));
    noDelayCheck->setText(Msg(Row::TcpNoDelay));
    usersLabel->setText(Msg(Row::UsersInGroup));
    userNameLabel->setText(Msg(Row::UserNameHeader));
    hostLabel->setText(Msg(Row::HostHeader));
    usersGrid->setHorizontalHeaderLabels({Msg(Row::UserNameHeader), Msg(Row::HostHeader)});
    // The new texts can differ in length from the built-in ones, and a label without a layout
    // keeps its old size until told, which could cut them off.
    for (QLabel* l : {groupsFrame, databaseNameLabel, countLabel, archiveCountLabel, timeBeginLabel,
                      timeEndLabel, stepLabel, languageFrame, networkFrame, portLabel, usersLabel,
                      userNameLabel, hostLabel})
        l->adjustSize();
    // The order of the entries gives them their meaning: rows 0, 1 and 2 are stored as Step.
    stepList->addItems({"1 " + Msg(Row::Hour), "2 " + Msg(Row::Hours), "3 " + Msg(Row::Hours)});
    languageList->addItems({Msg(Row::English), Msg(Row::Russian)});
    // The row is also what Save stores as the language, 0 for English and 1 for Russian. A
    // negative value leaves nothing selected.
    languageList->setCurrentRow(Model.Language >= 0 ? Model.Language : -1);
}

}  // namespace pv
