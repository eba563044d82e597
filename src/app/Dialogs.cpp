/*
 * Asks the user questions through a replaceable prompter and sets the language of the toolkit's
 * own texts. Callers go through Prompts(), which gives the prompter set with SetPrompter() or else
 * a desktop one made on first use and kept in the AppState. In headless mode the desktop prompter
 * answers without opening a window, so a caller needs no check of its own. ChooseLanguage() tries
 * the licence text first and asks only when that settles nothing.
 */
#include "app/Dialogs.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <cstdio>
#include <memory>

#include "app/ServerState.h"
#include "core/CoreState.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "platform/File.h"

namespace pv {
namespace {

class DesktopPrompter : public Prompter {
  public:
    BoxAnswer MessageBox(const QString& text, const QString& caption, BoxButtons buttons,
                         BoxAnswer defaultAnswer) override {
        // The mode is read at each call, not when the prompter is made. The default answer is
        // returned as given, so a caller must pass one that is acceptable with nobody watching.
        if (Core().headless) {
            QByteArray line = (caption + ": " + text + "\n").toUtf8();
            std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
            std::fflush(stderr);
            return defaultAnswer;
        }
        std::unique_ptr<QMessageBox> box = MakeMessageBox(text, caption, buttons, defaultAnswer);
        switch (box->exec()) {
            case QMessageBox::Yes:
                return BoxAnswer::Yes;
            case QMessageBox::No:
                return BoxAnswer::No;
            case QMessageBox::Cancel:
                return BoxAnswer::Cancel;
            // This takes in the OK button and any result not named above.
            default:
                return BoxAnswer::Ok;
        }
    }

    int ChooseInterfaceLanguage() override {
        if (Core().headless) return 0;
        QDialog dialog;
        dialog.setObjectName("FormInterface");
        dialog.setWindowTitle("Interface");
        dialog.setFixedSize(142, 110);
        auto* list = new QListWidget(&dialog);
        list->setObjectName("languageList");
        list->setGeometry(8, 6, 121, 40);
        list->addItems({"English", "Russian"});
        list->setCurrentRow(0);
        auto* ok = new QPushButton("OK", &dialog);
        ok->setObjectName("okButton");
        ok->setGeometry(8, 55, 121, 24);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        // The result of exec() is ignored because the list's current row alone decides: row 0
        // gives 0 (English), row 1 gives 1 (Russian).
        dialog.exec();
        // The selected item counts however the dialog was closed.
        return list->currentRow() == 1 ? 1 : 0;
    }
};

}  // namespace

// Builds the box without showing it; the caller owns it and runs it. The default answer should be
// among the requested buttons, since setDefaultButton() needs a button the box has.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text, const QString& caption,
                                            BoxButtons buttons, BoxAnswer defaultAnswer) {
    QMessageBox::StandardButtons set = QMessageBox::Ok;
    switch (buttons) {
        case BoxButtons::Ok:
            set = QMessageBox::Ok;
            break;
        case BoxButtons::YesNo:
            set = QMessageBox::Yes | QMessageBox::No;
            break;
        case BoxButtons::YesNoCancel:
            set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            break;
        case BoxButtons::OkCancel:
            set = QMessageBox::Ok | QMessageBox::Cancel;
            break;
    }
    auto toButton = [](BoxAnswer a) {
        switch (a) {
            case BoxAnswer::Yes:
                return QMessageBox::Yes;
            case BoxAnswer::No:
                return QMessageBox::No;
            case BoxAnswer::Cancel:
                return QMessageBox::Cancel;
            default:
                return QMessageBox::Ok;
        }
    };
    // The buttons take their texts from the toolkit's translations as they are made.
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, caption, text, set);
    box->setDefaultButton(toButton(defaultAnswer));
    return box;
}

QString ToolkitTranslationFile(int language) {
    if (language != kRussian) return {};
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ru.qm";
}

bool UseToolkitLanguage(int language) {
    AssertUiThread();
    std::unique_ptr<QTranslator>& installed = App().toolkitTranslator;
    // Dropping the old translator first means that every early return below leaves the toolkit in
    // English, not in the previous language.
    installed.reset();  // its destructor takes it off the application
    const QString file = ToolkitTranslationFile(language);
    if (file.isEmpty()) return true;
    auto translator = std::make_unique<QTranslator>();
    // Without the translations package the buttons stay English; nothing else depends on it.
    if (!translator->load(file)) return false;
    // installTranslator() does not take ownership, so the translator must outlive this call.
    // Moving the pointer into AppState keeps the object at the same address and alive until the
    // next language change.
    QCoreApplication::installTranslator(translator.get());
    installed = std::move(translator);
    return true;
}

// An empty string means that no file was chosen: the mode is headless, or the dialog was
// cancelled.
QString Prompter::OpenFileName(const QString& filter) {
    AssertUiThread();
    if (Core().headless) return {};
    // "( *.pvd )|*.pvd": the text before the bar is shown, the pattern after it filters.
    const QString pattern = filter.section('|', 1, 1);
    // For the filter "( *.pvd )|*.pvd" the dialog gets "( *.pvd ) (*.pvd)", with the pattern in
    // the closing parentheses, where Qt looks for it.
    QFileDialog dialog(nullptr, QString(), QString(),
                       filter.section('|', 0, 0).trimmed() + " (" + pattern + ")");
    dialog.setObjectName("OpenDialog1");
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile also accepts a typed name that does not exist, so the caller must be ready for the
    // open to fail.
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

void ShowErrorReport(const QString& text) {
    AssertUiThread();
    Prompts().MessageBox(text, "Planvora Server", BoxButtons::Ok, BoxAnswer::Ok);
}

Prompter& Prompts() {
    AppState& app = App();
    // A prompter that was set wins over the desktop one, which is kept and comes back into use
    // after SetPrompter(nullptr).
    if (app.prompter) return *app.prompter;
    if (!app.desktopPrompter) app.desktopPrompter = std::make_unique<DesktopPrompter>();
    return *app.desktopPrompter;
}
void SetPrompter(Prompter* prompter) {
    // The pointer is stored without ownership, so the caller must keep the object alive until it
    // is replaced or reset to null.
    App().prompter = prompter;
}

int ChooseLanguage() {
    AssertUiThread();
    try {
        File f = File::OpenExclusive(Core().exeDir + "/License.txt", OpenMode::Read);
        char head[255];
        // The file counts only if all 255 bytes can be read; a shorter one leads to the question
        // below. With a full read the answer is final: 1 if the word is among those bytes,
        // otherwise 0, and nobody is asked.
        if (f.ReadAt(0, head, sizeof head) == sizeof head) {
            static const char kWord[] =
                "\xC4\xCE\xC3\xCE\xC2\xCE\xD0";  // "ДОГОВОР" in Windows-1251
            // The length is given explicitly because the buffer has no terminating zero. The
            // search compares raw bytes, with no decoding of the text.
            std::string_view text(head, sizeof head);
            return text.find(kWord) != std::string_view::npos ? 1 : 0;
        }
    } catch (const IoError&) {
    }
    // Reached after a short read or an IoError, neither of which is reported. In headless mode the
    // desktop prompter then answers 0.
    return Prompts().ChooseInterfaceLanguage();
}

}  // namespace pv
