/*
 * Since mkdtemp writes the unique name into its own buffer, path_ is taken from that buffer
 * afterwards; Write and Read then join a bare file name to this path.
 */
#include "support/TempDir.h"

#include <QDir>
#include <cstdlib>
#include <stdexcept>

#include "platform/File.h"

namespace pvtest {

TempDir::TempDir() {
    QByteArray templ = "/tmp/pvtest-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = QString::fromLocal8Bit(templ);
}

TempDir::~TempDir() {
    QDir(path_).removeRecursively();
}

void TempDir::Write(const QString& name, const QByteArray& bytes) const {
    pv::WriteFileAtomically(File(name), bytes);
}

QByteArray TempDir::Read(const QString& name) const {
    return pv::ReadWholeFile(File(name));
}

}  // namespace pvtest
