// Every input the reception fuzzer keeps is replayed here, so a fault it once found stays found.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "support/ReceptionHarness.h"
#include "core/Config.h"
#include "support/TempDir.h"

TEST(ReceptionCorpus, EveryStoredInputKeepsTheInvariants) {
    QDir corpus(QString(PV_TEST_DATA) + "/../fuzz/corpus");
    QStringList inputs = corpus.entryList(QDir::Files);
    ASSERT_FALSE(inputs.isEmpty());
    pvtest::TempDir pop3;
    for (const QString& name : inputs) {
        QFile f(corpus.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        EXPECT_TRUE(pvfuzz::FeedReception(pop3.Path(),
                                          reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                          static_cast<std::size_t>(bytes.size())))
            << name.toStdString();
    }
    pv::ResetSettings();
}
