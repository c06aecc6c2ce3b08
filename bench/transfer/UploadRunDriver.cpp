// Runs one upload run through the real window, shown, with its per-block progress lines and the
// pump: lodrin-upload HOST PORT USER PASSWORD REMOTE_TOP LOCAL_TOP PATH...
// Paths may be files or folders (walked as a drop would). Prints the run's time, the files and
// bytes sent, and the peak resident memory; exits 1 when anything was not sent. With
// LODRIN_BENCH_NO_PUMP set the pump processes no events, which shows what the pump costs. With
// LODRIN_BENCH_TRUST_ONCE set a server certificate that fails verification is trusted for the
// run, as a user answering the question would. The encryption choice is the window's default.

#include "tests/support/FormFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTextStream>

#include <sys/resource.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 8) {
        QTextStream(stderr) << "usage: lodrin-upload HOST PORT USER PASSWORD REMOTE_TOP "
                               "LOCAL_TOP PATH...\n";
        return 2;
    }
    TFormFixture fixture;
    TMainForm& form = *fixture.Form;
    fixture.Control<QLineEdit>("edHostName")->setText(args[1]);
    fixture.Control<QLineEdit>("edPort")->setText(args[2]);
    fixture.Control<QLineEdit>("edUserId")->setText(args[3]);
    fixture.Control<QLineEdit>("edPassword")->setText(args[4]);
    fixture.Control<QLineEdit>("edHostHomeDir")->setText(args[5]);
    fixture.Control<QLineEdit>("edLocalHomeDir")->setText(args[6]);
    fixture.Control<QCheckBox>("ckPassive")->setChecked(true);
    fixture.Control<QCheckBox>("ckCloseAfterTransfer")->setChecked(false);
    fixture.Control<QCheckBox>("ckStartOnSet")->setChecked(false);
    // The peers store under the file's own name; LODRIN_BENCH_SAFE_PUBLISH=1 measures the
    // temporary name and rename instead (vsftpd's anonymous user may not rename).
    fixture.Control<QCheckBox>("ckSafePublish")
        ->setChecked(qEnvironmentVariableIntValue("LODRIN_BENCH_SAFE_PUBLISH") == 1);
    // The record of what was published is kept (each stored file hashed) as by default;
    // LODRIN_BENCH_CHANGED_ONLY=0 measures a run without it.
    fixture.Control<QCheckBox>("ckChangedOnly")
        ->setChecked(qEnvironmentVariable("LODRIN_BENCH_CHANGED_ONLY") != QLatin1String("0"));
    if (qEnvironmentVariableIsSet("LODRIN_BENCH_TRUST_ONCE"))
        fixture.Services->MessageBoxAnswers = {1, 1, 1, 1};
    form.show();
    QApplication::processEvents();

    form.WMDropFiles(args.mid(7));
    const int queued = form.UploadQueue().Count();
    std::uint64_t pumps = 0;
    const bool noPump = qEnvironmentVariableIsSet("LODRIN_BENCH_NO_PUMP");
    form.IdAntiFreeze1.OnProcess = [&pumps, noPump] {
        ++pumps;
        if (!noPump)
            QCoreApplication::processEvents();
    };
    QElapsedTimer timer;
    timer.start();
    try {
        form.UploadBtnClick();
    } catch (const std::exception& e) {
        form.ApplicationException(e);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    form.IdFTP1.Quit();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const QStringList log = form.LogLines();
    const int left = form.UploadQueue().Count();
    QTextStream out(stdout);
    out << "files " << queued - left << " of " << queued << ", " << Qt::fixed
        << qSetRealNumberPrecision(3) << seconds << " s, " << (queued - left) / seconds
        << " files/s, pumps " << pumps << ", peak RSS " << usage.ru_maxrss / 1024 << " MiB\n";
    out << (log.isEmpty() ? QString() : log.back()) << "\n";
    return left == 0 ? 0 : 1;
}
