// Every input the request fuzzer keeps is replayed here, so a fault it once found stays found.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "support/RequestHarness.h"
#include "support/TempDir.h"

TEST(RequestCorpus, EveryStoredInputKeepsTheInvariants) {
    QDir corpus(QString(PV_TEST_DATA) + "/../fuzz/request-corpus");
    QStringList inputs = corpus.entryList(QDir::Files);
    ASSERT_FALSE(inputs.isEmpty());
    pvtest::TempDir scratch;
    for (const QString& name : inputs) {
        QFile f(corpus.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        EXPECT_TRUE(pvfuzz::FeedRequest(scratch.Path(),
                                        reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size())))
            << name.toStdString();
    }
}
