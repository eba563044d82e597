// The DB Structure dialog: how one group's days divide between its archive and database files,
// a slider to move the split, pickers for the first and last day to keep, and Apply, which
// restructures both files (db/Restructure) and closes.
#pragma once

#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <cstdint>
#include <vector>

namespace pv {

class TFormBrowser : public QDialog {
    Q_OBJECT
  public:
    // The database path, the archive limit and the database limit, and the prefixes of the
    // three count labels, handed over before the files are read.
    TFormBrowser(QString dbPath, std::int32_t maxArchive, std::int32_t maxDatabase,
                 const QString& dbCountText, const QString& archiveCountText,
                 const QString& allCountText, QWidget* parent = nullptr);

    QLabel* Label2;
    QLabel* Label1;
    QLabel* Label3;
    QLabel* Label8;
    QLabel* Label7;
    QLabel* Label6;
    QSlider* TrackBar1;
    QDateEdit* Label4;
    QDateEdit* Label5;
    QPushButton* Button1;
    QCheckBox* CheckBox1;
    QPushButton* Button2;

    QString DBPath;
    std::int32_t MaxArchive;
    std::int32_t MaxDatabase;
    std::int32_t ArchiveCount = 0;
    std::int32_t DBCount = 0;
    std::vector<double> RecordDates;
    double ArchiveFirstDate = 0;
    double DBFirstDate = 0;
    double DBLastDate = 0;

    // Sizes the right-aligned labels to their texts once these are set.
    void PlaceLabels();

    static QDate DateOfDay(double day);
    static double DayOfDate(const QDate& date);

  public slots:
    void TrackBar1Change(int position);
    void Label4CloseUp();
    void Label5CloseUp();
    void Label4Change();
    void Button1Click();
    void Button2Click();

  protected:
    void reject() override { Button1Click(); }

  private:
    void OnCreate(const QString& dbCountText, const QString& archiveCountText,
                    const QString& allCountText);
    void PlaceLabel6(int position);
    void SetWarning(bool on);
};

}  // namespace pv
