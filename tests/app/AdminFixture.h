// What the administration dialogs' tests share: a prompter that answers message boxes and the
// open-file dialog from a script and remembers what it was shown, and a temporary data directory.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <deque>

#include "app/Dialogs.h"
#include "app/ServerState.h"
#include "core/Config.h"
#include "core/CoreState.h"
#include "core/Messages.h"
#include "platform/File.h"
#include "core/UiThreadAccess.h"
#include "support/TempDir.h"

namespace pvtest {

struct ScriptedPrompter : pv::Prompter {
    struct Box {
        QString text, caption;
    };
    std::vector<Box> boxes;
    std::deque<pv::BoxAnswer> answers;  // empty: the default answer
    std::deque<QString> files;          // answers of the open-file dialog
    QString lastFilter;

    pv::BoxAnswer MessageBox(const QString& text, const QString& caption, pv::BoxButtons,
                             pv::BoxAnswer defaultAnswer) override {
        boxes.push_back({text, caption});
        if (answers.empty()) return defaultAnswer;
        pv::BoxAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    int ChooseInterfaceLanguage() override { return 0; }
    QString OpenFileName(const QString& filter) override {
        lastFilter = filter;
        if (files.empty()) return {};
        QString f = files.front();
        files.pop_front();
        return f;
    }
    QStringList Texts() const {
        QStringList out;
        for (const Box& b : boxes) out << b.text;
        return out;
    }
};

class AdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state.core.headless = true;
        // The tests run on the UI thread, and a body that touches a dialog's own state says so
        // with the same check an entry point makes, for the lock analysis.
        pv::AssertUiThread();
        pv::SetPrompter(&prompter);
        pv::Core().exeDir = dir.Path();
    }
    void TearDown() override {
        pv::AssertUiThread();
        pv::SetPrompter(nullptr);
    }
    QString Ini() const { return dir.File("Server.ini"); }
    void WriteIni(const QString& text) const { dir.Write("Server.ini", text.toUtf8()); }
    QString ReadIni() const { return QString::fromLatin1(pv::ReadWholeFile(Ini())); }

    pv::ServerState state;  // made first and gone last
    TempDir dir;
    ScriptedPrompter prompter;
};

}  // namespace pvtest
