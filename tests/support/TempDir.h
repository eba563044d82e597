// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <QByteArray>
#include <QString>

namespace pvtest {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const QString& Path() const { return path_; }
    QString File(const QString& name) const { return path_ + "/" + name; }
    void Write(const QString& name, const QByteArray& bytes) const;
    QByteArray Read(const QString& name) const;

  private:
    QString path_;
};

}  // namespace pvtest
