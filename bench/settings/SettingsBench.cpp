// The profile operations over a settings file of many profiles, each timed beside the cost of
// reading that file once; saving CURRENT beside the cost of one atomic replace of it. Every
// operation opens the file, works and releases it.
//
//   bench_settings [profiles] [parent directory] [start-up runs]
//                                  (defaults: 1000, the system's temp directory, 3)
//
// Each line gives the median of its runs in milliseconds and the ratio to its reference.
//
// Then start-up over a settings file of that many profiles that people keep by hand, about 50 KB
// of notes in each (50 MB for 1,000), with the profile search on: a plain start, a start with a
// file outside every profile, and one with a file of the last profile. Each is timed from the
// window's construction to its being shown, beside reading that file once.

#include "ini/IniFile.h"
#include "tests/support/FormFixture.h"
#include "text/Cp932.h"
#include "text/TextFile.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double MedianMs(int runs, const std::function<void(int)>& run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        run(i);
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Report(const char* what, double ms, const char* reference, double referenceMs)
{
    std::printf("%-28s %9.3f ms   %-20s %9.3f ms   ratio %7.1f\n", what, ms, reference, referenceMs,
                ms / referenceMs);
}

void StartUpOverALargeFile(int profiles, const QString& parent, int runs)
{
    QTemporaryDir dir(parent + "/large-XXXXXX");
    const QString sites = dir.filePath("sites");
    std::string note = "; ";
    while (note.size() < 98)
        note += "notes kept by hand about this site, its pages and its server ";
    note.resize(98);
    note += "\r\n";
    std::string text = "[CURRENT]\r\nPROFILE=サイト0000\r\nSEARCH_PROFILE=1\r\n";
    for (int i = 0; i < profiles; ++i) {
        text +=
            QStringLiteral("[サイト%1]\r\nHOST=ftp%1.example.jp\r\nUID=user%1\r\nDIR=/www/%1\r\n"
                           "LOCDIR=%2/site%1\r\n")
                .arg(i, 4, 10, QLatin1Char('0'))
                .arg(sites)
                .toStdString();
        for (int line = 0; line < 500; ++line)
            text += note;
    }
    const std::string cp932 = *Utf8ToCp932(text);
    const std::string iniName = QFile::encodeName(dir.filePath("Lodrin.ini")).toStdString();
    if (!ReplaceFileBytes(iniName, cp932, 0600))
        return;
    const QString last =
        QStringLiteral("%1/site%2").arg(sites).arg(profiles - 1, 4, 10, QLatin1Char('0'));
    QDir().mkpath(last);
    QDir().mkpath(dir.filePath("elsewhere"));
    const QString inLast = last + "/index.html";
    const QString outside = dir.filePath("elsewhere/index.html");
    for (const QString& page : {inLast, outside}) {
        QFile file(page);
        file.open(QIODevice::WriteOnly);
    }

    std::printf("\nsettings file kept by hand: %d profiles, %zu bytes\n", profiles, cp932.size());
    const double readOnce = MedianMs(runs, [&](int) {
        const TIniFile file(iniName);
        volatile std::size_t n = file.ReadString("CURRENT", "PROFILE", "").size();
        (void)n;
    });
    const auto start = [&](const char* what, const QStringList& arguments) {
        QString shown;
        const double ms = MedianMs(runs, [&](int) {
            TFormFixture f(arguments, dir.path());
            f.Form->show();
            shown = f.Control<QComboBox>("cbProfileName")->currentText();
        });
        Report(what, ms, "read the file once", readOnce);
        std::printf("    profile shown: %s\n", qPrintable(shown));
    };
    start("start, no file", {});
    start("start, file outside all", {outside});
    start("start, file of the last", {inLast});
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int profiles = argc > 1 ? std::atoi(argv[1]) : 1000;
    QTemporaryDir dir(argc > 2 ? QString::fromLocal8Bit(argv[2]) + "/lodrin-bench-XXXXXX"
                               : QDir::tempPath() + "/lodrin-bench-XXXXXX");
    const QString ini = dir.filePath("Lodrin.ini");
    const std::string iniName = QFile::encodeName(ini).toStdString();

    // Profiles named サイト0000 ... with hand-kept comments; the file the command line names lies
    // below the last one's local top only.
    QByteArray text = "; kept by hand\r\n[CURRENT]\r\nPROFILE=新規\r\nSEARCH_PROFILE=0\r\n";
    for (int i = 0; i < profiles; ++i) {
        const QString name = QStringLiteral("サイト%1").arg(i, 4, 10, QLatin1Char('0'));
        text += QFile::encodeName(QStringLiteral("[%1]\r\n; profile %2\r\nHOST=ftp%2.example.jp\r\n"
                                                 "UID=user%2\r\nPWD=secret%2\r\nDIR=/www/%2\r\n"
                                                 "LOCDIR=%3/site%2\r\n\r\n")
                                      .arg(name)
                                      .arg(i)
                                      .arg(dir.path()));
    }
    const std::string cp932 = *Utf8ToCp932(text.toStdString());
    if (!ReplaceFileBytes(iniName, cp932, 0600))
        return 1;
    const QString last = dir.filePath(QStringLiteral("site%1").arg(profiles - 1));
    QDir().mkpath(last);
    QFile page(last + "/index.html");
    page.open(QIODevice::WriteOnly);
    page.close();

    std::printf("settings file: %d profiles, %zu bytes\n", profiles, cp932.size());
    const double readOnce = MedianMs(51, [&](int) {
        const TIniFile file(iniName);
        volatile std::size_t n = file.ReadString("CURRENT", "PROFILE", "").size();
        (void)n;
    });
    const double replaceOnce =
        MedianMs(21, [&](int) { ReplaceFileBytes(iniName, ReadFileBytes(iniName).bytes, 0600); });

    TFormFixture f({}, dir.path());
    TMainForm& form = *f.Form;
    auto* box = f.Control<QComboBox>("cbProfileName");
    auto* host = f.Control<QLineEdit>("edHostName");

    const double save = MedianMs(21, [&](int i) {
        box->setEditText(QStringLiteral("サイト%1").arg(i * 7 % profiles, 4, 10, QLatin1Char('0')));
        host->setText(QStringLiteral("changed%1.example.jp").arg(i));
        f.Services->MessageBoxAnswers = {mrYes}; // overwriting another profile is asked first
        form.SaveBtnClick();
    });
    Report("save one profile", save, "read the file once", readOnce);

    const double erase = MedianMs(21, [&](int i) {
        f.Services->MessageBoxAnswers = {mrYes};
        box->setEditText(
            QStringLiteral("サイト%1").arg(i * 11 % (profiles - 1), 4, 10, QLatin1Char('0')));
        form.DeleteBtnClick();
    });
    Report("delete one profile", erase, "read the file once", readOnce);

    f.Control<QCheckBox>("ckSearchProfile")->setChecked(true);
    const double search = MedianMs(5, [&](int) {
        f.Control<QLineEdit>("edLocalHomeDir")->setText(QString());
        form.WMDropFiles({last + "/index.html"}); // queued once; the search runs every time
    });
    if (f.Control<QLineEdit>("edUploadDir")->text().isEmpty())
        std::printf("the search found no profile\n");
    std::printf("search over %d entries: %.1f ms, %.3f ms per entry\n", box->count(), search,
                search / box->count());
    Report("search over all", search, "read the file once", readOnce);

    const double saveCurrent = MedianMs(21, [&](int i) {
        host->setText(QStringLiteral("current%1.example.jp").arg(i));
        form.SaveCurrentSettings();
    });
    Report("save CURRENT", saveCurrent, "one atomic replace", replaceOnce);

    StartUpOverALargeFile(profiles, dir.path(), argc > 3 ? std::atoi(argv[3]) : 3);
    return 0;
}
