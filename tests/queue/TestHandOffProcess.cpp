/*
 * Starts a second copy of the built program with a file or folder argument and checks that this
 * test process, which serves hand-offs for its form, queues the named files. It then checks that
 * the count, the head and the remote mapping are updated. Each row seeds the queue with its before
 * list. The child runs off-screen from the site folder, and the test waits up to 30 seconds for it
 * to exit. The instance directory variable points at a fresh temporary folder for the row and is
 * put back afterwards, so the server started here and the child read the same setting.
 */
#include "tests/queue/QueueTests.h"

#include "app/HandOff.h"
#include "tests/queue/IntakeFixture.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTest>

// A second start of the real executable hands its argument to the window this test runs.
class TestHandOffProcess : public QObject
{
    Q_OBJECT

private slots:
    void secondStart_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("argument"); // relative to the second start's directory
        QTest::addColumn<QStringList>("queued");

        QTest::newRow("new file") << QStringList{"@/index.html"} << "blog/page.html"
                                  << QStringList{"@/index.html", "@/blog/page.html"};
        QTest::newRow("first file")
            << QStringList{} << "blog/page.html" << QStringList{"@/blog/page.html"};
        // Already queued: the queue stays as it was, yet the child must still exit normally with
        // code 1.
        QTest::newRow("already queued") << QStringList{"@/blog/page.html"} << "blog/page.html"
                                        << QStringList{"@/blog/page.html"};
        QTest::newRow("folder walked") << QStringList{"@/index.html"} << "blog"
                                       << QStringList{"@/index.html", "@/blog/page.html"};
    }

    void secondStart()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, argument);
        QFETCH(QStringList, queued);

        QTemporaryDir channel;
        QVERIFY(channel.isValid());
        const QString channelDir = channel.path() + "/instances";
        const QByteArray previous = qgetenv("LODRIN_INSTANCE_DIR");
        qputenv("LODRIN_INSTANCE_DIR", QFile::encodeName(channelDir));
        // Restores the variable even when a QVERIFY returns early. isNull separates an unset
        // variable from one set to an empty value, so an unset one is unset again rather than left
        // empty.
        const auto restore = qScopeGuard([&] {
            if (previous.isNull())
                qunsetenv("LODRIN_INSTANCE_DIR");
            else
                qputenv("LODRIN_INSTANCE_DIR", previous);
        });

        TIntakeFixture f;
        QVERIFY(f.Make({"@/index.html", "@/blog/page.html"}));
        f.SetTops(f.Site);
        f.Queue(before);
        const auto server = ServeHandOffs(*f.Form);
        QVERIFY(server);

        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LODRIN_INSTANCE_DIR", channelDir);
        second.setProcessEnvironment(env);
        second.setWorkingDirectory(f.Site);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The same copy as the window: only a window of the same settings file takes the file.
        const QString copy = f.ProgramDir() + QStringLiteral("/lodrin");
        QVERIFY(QFile::copy(QStringLiteral(LODRIN_EXECUTABLE), copy));
        second.start(copy, {argument});
        QVERIFY2(second.waitForStarted(), qPrintable(second.errorString()));
        // The window answers on this event loop, which the wait keeps running.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 30000);

        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // Exit code 1 is the same answer the in-process hand-off tests expect for every hand-off.
        QCOMPARE(second.exitCode(), 1);
        QCOMPARE(f.Items(), queued);
        QCOMPARE(f.WaitNum->text(), QString::number(queued.size()));
        // In the already queued row the head is still the first queued file, so these checks hold
        // for every row.
        QCOMPARE(f.UploadFile->currentText(), f.Abs(queued.first()));
        QCOMPARE(f.UploadDir->text(), f.RemoteOf(queued.first()));
    }
};

LODRIN_QUEUE_TEST(TestHandOffProcess)
#include "TestHandOffProcess.moc"
