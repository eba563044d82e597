// The inputs a fuzzer keeps under fuzz/<folder>, read whole, for tests that replay them so that a
// fault found once stays found.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvtest {

struct CorpusInput {
    QString name;
    QByteArray bytes;

    const std::uint8_t* Data() const {
        return reinterpret_cast<const std::uint8_t*>(bytes.constData());
    }
    std::size_t Size() const { return static_cast<std::size_t>(bytes.size()); }
};

// Every file of the folder, in name order. A file that cannot be read fails the calling test.
std::vector<CorpusInput> ReadCorpus(const QString& folder);

}  // namespace pvtest
