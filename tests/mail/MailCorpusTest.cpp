// Every input the mail fuzzer keeps is replayed here, so a fault it once found stays found.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/Config.h"
#include "support/MailHarness.h"
#include "support/TempDir.h"

TEST(MailCorpus, EveryStoredInputKeepsTheInvariants) {
    QDir corpus(QString(PV_TEST_DATA) + "/../fuzz/mail-corpus");
    QStringList inputs = corpus.entryList(QDir::Files);
    ASSERT_FALSE(inputs.isEmpty());
    pvtest::TempDir pop3;
    for (const QString& name : inputs) {
        QFile f(corpus.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        EXPECT_TRUE(pvfuzz::FeedMail(pop3.Path(),
                                     reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                     static_cast<std::size_t>(bytes.size())))
            << name.toStdString();
    }
    pv::ResetRegistry();
    pv::ResetSettings();
}
