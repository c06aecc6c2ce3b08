// Dropping a site folder whose files were all stored before: the window walks the tree and holds
// every file against the record of what was published (size and time; no file changed, so
// nothing is hashed) and queues none. Timed beside `find` over the same tree and `rsync -n`
// comparing it with a copy (a dry run: what rsync would send, by size and time).
//
//   bench_changed [files] [parent directory]     (defaults: 100000, the system's temp directory)
//
// `find -printf` with each file's size and time stands beside plain `find`: it reads what the scan
// must read of every file, one status call per file, which plain `find` does not make.
//
// The last line reads: find <ms> ms, find -printf <ms> ms, rsync -n <ms> ms, scan <ms> ms,
// ratio <scan/find> (to find -printf <scan/find -printf>). The line before it gives the medians of
// the processor time (user and system, all threads) each took.
//
// LODRIN_BENCH_SCANS=<n> adds n scans after the rounds (for a profiler); LODRIN_BENCH_PARTS=1
// times the record's reading and the walk on their own.

#include "MainUnit.h"
#include "app/FormServices.h"
#include "queue/ChangedOnly.h"
#include "queue/DirectoryWalk.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Site-like: per thousand files one folder with 50 pages and ten subfolders of 95 each, each
// page a few hundred bytes.
int MakeTree(const QString& root, int files)
{
    int made = 0;
    const auto make = [&](const QString& dir, int count) {
        QDir().mkpath(dir);
        for (int i = 0; i < count && made < files; ++i, ++made) {
            const QByteArray path = QFile::encodeName(dir + QStringLiteral("/page%1.html").arg(i));
            const QByteArray text = "<html><body>page " + QByteArray::number(made) +
                                    QByteArray(200 + made % 300, 'x') + "</body></html>\n";
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (::write(fd, text.constData(), size_t(text.size())) != text.size())
                    std::fprintf(stderr, "cannot write %s\n", path.constData());
                ::close(fd);
            }
        }
    };
    for (int top = 0; made < files; ++top) {
        const QString dir = root + QStringLiteral("/section%1").arg(top);
        make(dir, 50);
        for (int sub = 0; sub < 10 && made < files; ++sub)
            make(dir + QStringLiteral("/part%1").arg(sub), 95);
    }
    return made;
}

// Processor time (user and system, all threads) of this process, or of its waited-for children.
double CpuMs(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The processor time of the last TimeProcess.
double g_childCpuMs = 0;

double TimeProcess(const QString& program, const QStringList& arguments)
{
    const double cpuBefore = CpuMs(RUSAGE_CHILDREN);
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.waitForFinished(-1);
    const double ms = timer.nsecsElapsed() / 1e6;
    g_childCpuMs = CpuMs(RUSAGE_CHILDREN) - cpuBefore;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        std::exit(1);
    }
    return ms;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 100000;
    QTemporaryDir fixture(argc > 2 ? QString::fromLocal8Bit(argv[2]) +
                                         QStringLiteral("/lodrin-bench-XXXXXX")
                                   : QDir::tempPath() + QStringLiteral("/lodrin-bench-XXXXXX"));
    if (!fixture.isValid()) {
        std::fprintf(stderr, "cannot make the tree's directory\n");
        return 1;
    }
    const QString root = fixture.path() + QStringLiteral("/site");
    const QString copy = fixture.path() + QStringLiteral("/copy");
    const QString programDir = fixture.path() + QStringLiteral("/program");
    QDir().mkpath(programDir);
    const int made = MakeTree(root, files);
    std::printf("tree: %d files below %s\n", made, qPrintable(root));
    const bool haveRsync = !QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty();
    if (haveRsync)
        TimeProcess(QStringLiteral("cp"), {QStringLiteral("-a"), root, copy});
    else
        std::printf("rsync is not installed: its column is left out\n");

    TMainForm form(TStartInfo{programDir + QStringLiteral("/lodrin"), {}},
                   std::make_unique<TDesktopServices>());
    form.findChild<QLineEdit*>(QStringLiteral("edHostName"))->setText(QStringLiteral("127.0.0.1"));
    form.findChild<QLineEdit*>(QStringLiteral("edUserId"))->setText(QStringLiteral("user"));
    form.findChild<QLineEdit*>(QStringLiteral("edLocalHomeDir"))->setText(root);
    form.findChild<QLineEdit*>(QStringLiteral("edHostHomeDir"))->setText(QStringLiteral("/www"));
    form.findChild<QCheckBox*>(QStringLiteral("ckChangedOnly"))->setChecked(true);
    form.show();
    QCoreApplication::processEvents();

    // The record a run that stored every file leaves behind.
    {
        QElapsedTimer timer;
        timer.start();
        const TPublishSite site = form.PublishSiteOfFields();
        TPublishRecord record;
        const std::string top = QFile::encodeName(root).toStdString();
        WalkDirectoryTree(root,
                          [&](const QString& file) {
                              const std::string full = QFile::encodeName(file).toStdString();
                              TPublishedFile entry;
                              if (ReadPublishedFile(full, entry))
                                  record.Files[PathBelowTop(full, top)] = entry;
                          },
                          {});
        const QString path = form.PublishRecordPath(site);
        if (!record.Save(QFile::encodeName(path).toStdString(), site)) {
            std::fprintf(stderr, "cannot write the record\n");
            return 1;
        }
        std::printf("record: %zu entries, %lld bytes, made in %.1f ms\n", record.Files.size(),
                    QFileInfo(path).size(), timer.nsecsElapsed() / 1e6);
    }

    double scanCpuMs = 0;
    const auto timeScan = [&] {
        QElapsedTimer timer;
        const double cpuBefore = CpuMs(RUSAGE_SELF);
        timer.start();
        form.WMDropFiles({root});
        QCoreApplication::processEvents();
        const double ms = timer.nsecsElapsed() / 1e6;
        scanCpuMs = CpuMs(RUSAGE_SELF) - cpuBefore;
        if (form.UploadQueue().Count() != 0) {
            std::fprintf(stderr, "%d files queued, none expected\n", form.UploadQueue().Count());
            std::exit(1);
        }
        return ms;
    };
    const QString findProgram = QStringLiteral("find");
    const QStringList rsyncArguments = {QStringLiteral("-a"), QStringLiteral("-n"), root + '/',
                                        copy + '/'};
    // Every run starts from a warm directory and inode cache.
    TimeProcess(findProgram, {root});
    timeScan();
    // find reading what the scan reads of each file: its size and time.
    const QStringList findStatArguments = {root, QStringLiteral("-printf"),
                                           QStringLiteral("%s %T@ %p\\n")};
    std::vector<double> findTimes, findStatTimes, rsyncTimes, scanTimes;
    // Processor time: steadier than the clock on a machine that runs other work.
    std::vector<double> findCpu, findStatCpu, scanCpu;
    for (int round = 0; round < 5; ++round) {
        findTimes.push_back(TimeProcess(findProgram, {root}));
        findCpu.push_back(g_childCpuMs);
        findStatTimes.push_back(TimeProcess(findProgram, findStatArguments));
        findStatCpu.push_back(g_childCpuMs);
        if (haveRsync)
            rsyncTimes.push_back(TimeProcess(QStringLiteral("rsync"), rsyncArguments));
        scanTimes.push_back(timeScan());
        scanCpu.push_back(scanCpuMs);
        std::printf("round %d: find %.1f ms, find -printf %.1f ms, rsync -n %.1f ms, scan %.1f ms "
                    "(processor: find %.0f, find -printf %.0f, scan %.0f ms)\n",
                    round + 1, findTimes.back(), findStatTimes.back(),
                    haveRsync ? rsyncTimes.back() : 0.0, scanTimes.back(), findCpu.back(),
                    findStatCpu.back(), scanCpu.back());
    }
    // More scans alone, for a profiler to see them above the tree's making.
    for (int extra = qEnvironmentVariableIntValue("LODRIN_BENCH_SCANS"); extra > 0; --extra)
        timeScan();
    // Where the time goes, one part at a time.
    if (qEnvironmentVariableIsSet("LODRIN_BENCH_PARTS")) {
        const TPublishSite site = form.PublishSiteOfFields();
        const std::string path = QFile::encodeName(form.PublishRecordPath(site)).toStdString();
        QElapsedTimer timer;
        timer.start();
        const TPublishRecord record = TPublishRecord::Load(path, site);
        std::printf("part: load %.1f ms (%zu entries)\n", timer.nsecsElapsed() / 1e6,
                    record.Files.size());
        timer.restart();
        const TPublishRecordView view = TPublishRecordView::Load(path, site);
        std::printf("part: load the scan's view %.1f ms (%zu entries)\n",
                    timer.nsecsElapsed() / 1e6, view.Size());
        timer.restart();
        int n = 0;
        WalkDirectoryTree(root, [&](const QString&) { ++n; }, {});
        std::printf("part: walk %.1f ms\n", timer.nsecsElapsed() / 1e6);
        timer.restart();
        WalkDirectoryTree(root,
                          [&](const QString& file) {
                              TFileStamp stamp;
                              ReadFileStamp(QFile::encodeName(file).toStdString(), stamp);
                          },
                          {});
        std::printf("part: walk and stat %.1f ms\n", timer.nsecsElapsed() / 1e6);
        // The scan's walk, status calls and all, with nothing done per file: what is left of
        // the scan is the record and the window.
        const std::string top = QFile::encodeName(root).toStdString();
        for (int round = 0; round < 3; ++round) {
            const double cpuBefore = CpuMs(RUSAGE_SELF);
            timer.restart();
            WalkDirectoryTreeBytes(top, true, [&](const std::string&, const TWalkStatus*) {}, {});
            std::printf("part: the scan's walk with statuses %.1f ms (processor %.1f ms)\n",
                        timer.nsecsElapsed() / 1e6, CpuMs(RUSAGE_SELF) - cpuBefore);
        }
    }
    const QStringList log = form.LogLines();
    std::printf("log: %s\n", log.isEmpty() ? "" : qPrintable(log.last()));
    const double find = Median(findTimes);
    const double scan = Median(scanTimes);
    const double findStat = Median(findStatTimes);
    std::printf("processor time: find %.1f ms, find -printf %.1f ms, scan %.1f ms\n",
                Median(findCpu), Median(findStatCpu), Median(scanCpu));
    std::printf("find %.1f ms, find -printf %.1f ms, rsync -n %.1f ms, scan %.1f ms, "
                "ratio %.2f (to find -printf %.2f)\n",
                find, findStat, haveRsync ? Median(rsyncTimes) : 0.0, scan, scan / find,
                scan / findStat);
    return 0;
}
