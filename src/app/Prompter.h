// Who asks a person: the desktop's boxes and dialogs, or a test's stand-in. Its own header, so
// that the application's state can own one without the dialogs that use it.
#pragma once

#include <QString>

namespace pv {

enum class BoxButtons { Ok, YesNo, YesNoCancel, OkCancel };
enum class BoxAnswer { Ok, Yes, No, Cancel };

struct Prompter {
    virtual ~Prompter() = default;
    virtual BoxAnswer MessageBox(const QString& text, const QString& caption, BoxButtons buttons,
                                 BoxAnswer defaultAnswer) = 0;
    // The Interface dialog: 0 English, 1 Russian.
    virtual int ChooseInterfaceLanguage() = 0;
    // The open-file dialog with a filter such as "( *.pvd )|*.pvd"; the file need not exist.
    // Empty when cancelled. Headless it answers empty.
    virtual QString OpenFileName(const QString& filter);
};

}  // namespace pv
