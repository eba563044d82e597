// Everything that asks a person: message boxes and the Interface dialog. Headless, nothing
// ever waits: a box prints its caption and text to standard error and answers its default, the
// Interface dialog answers English. Tests replace the prompter to answer boxes themselves.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "app/Prompter.h"
#include "platform/ThreadAnnotations.h"

class QMessageBox;

namespace pv {

// The box the desktop prompter shows: a warning with the buttons asked for and the default set.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text, const QString& caption,
                                            BoxButtons buttons, BoxAnswer defaultAnswer);

// The toolkit's own texts (the boxes' Yes, No, OK, Cancel, the pickers' calendar) follow the
// server's language: the toolkit's translation file for it is loaded, or the one loaded before is
// dropped. The file of a language; empty for English, which needs none.
QString ToolkitTranslationFile(int language);
// False when the file could not be loaded (the translations are not installed): the toolkit's
// texts stay English.
bool UseToolkitLanguage(int language);

// The toolkit's standard report of a failure that ends a handler: an OK box with the failure's
// text, captioned with the application's title.
void ShowErrorReport(const QString& text);

// The prompter in force (AppState::prompter): a desktop or headless one chosen by the mode, or
// a test's.
Prompter& Prompts() REQUIRES(kUiThread);
void SetPrompter(Prompter* prompter) REQUIRES(kUiThread);  // null restores the default

// The language of a new Server.ini: License.txt decides when it can, else the Interface dialog.
int ChooseLanguage();

}  // namespace pv
