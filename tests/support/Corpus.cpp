/*
 * Gathers fuzz inputs from a directory beside the test data, carrying on past files that fail to
 * open.
 */
#include "support/Corpus.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace pvtest {

std::vector<CorpusInput> ReadCorpus(const QString& folder) {
    QDir corpus(QString(PV_TEST_DATA) + "/../fuzz/" + folder);
    std::vector<CorpusInput> inputs;
    // A missing folder lists nothing: the result is empty, with no failure.
    for (const QString& name : corpus.entryList(QDir::Files)) {
        QFile f(corpus.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << f.fileName().toStdString();
            continue;
        }
        inputs.push_back({name, f.readAll()});
    }
    return inputs;
}

}  // namespace pvtest
