// Closing the window ends the FTP session the right way: nothing when not connected, QUIT when
// idle, ABOR then QUIT in the middle of a transfer. Against a real pyftpdlib server.

#include "tests/support/FormFixture.h"
#include "tests/support/ftp/FtpTestKit.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

// Checks what the form sends to a live FTP server when its window is closed, by recording every
// command line the form's log component reports as sent. Each test builds a fresh TSession: a form
// fixture whose FTP component points at the one local server that initTestCase starts, with the
// log's sent hook appending to Sent. Tests note Sent's size after connecting and compare only what
// comes after it. init clears the shared flags before each test. The transfer test asks for the
// close from inside the upload's progress callback.
class TestClose : public QObject
{
    Q_OBJECT

private slots:
    void init() { IsConnected = IsBusy = AbortRequested = false; }
    void initTestCase();
    void notConnectedSendsNothing();
    void connectedAndIdleQuits();
    void transferInProgressIsAbortedThenQuit();

private:
    struct TSession
    {
        TFormFixture Fixture;
        std::vector<std::string> Sent;

        explicit TSession(int port)
        {
            TIdFTP& ftp = Fixture.Form->IdFTP1;
            ftp.Host = "127.0.0.1";
            ftp.Port = port;
            ftp.Username = "user";
            ftp.Password = "secret";
            ftp.Passive = true;
            Fixture.Form->IdLogEvent1.OnSent = [this](const std::string&, const std::string& data) {
                Sent.push_back(data);
            };
        }
        std::vector<std::string> SentSince(size_t from) const
        {
            // Clamping from to Sent.size() turns an index past the end into an empty list instead
            // of an invalid iterator: with 5 lines sent and from = 7 the result is {}.
            return {Sent.begin() + std::min(from, Sent.size()), Sent.end()};
        }
    };

    QTemporaryDir m_root;
    PyFtpd m_server;
};

void TestClose::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY(m_server.start(m_root.path()));
}

void TestClose::notConnectedSendsNothing()
{
    TSession s(m_server.port());
    s.Fixture.Form->show();
    QVERIFY(s.Fixture.Form->close());
    QVERIFY(s.Sent.empty());
    QVERIFY(!s.Fixture.Form->isVisible());
}

void TestClose::connectedAndIdleQuits()
{
    TSession s(m_server.port());
    s.Fixture.Form->show();
    s.Fixture.Form->IdFTP1.Connect(true, 10000);
    IsConnected = true;
    // Taking the count after Connect leaves the login exchange out, so the comparison below sees
    // only what close() sent.
    const size_t before = s.Sent.size();
    QVERIFY(s.Fixture.Form->close());
    QCOMPARE(s.SentSince(before), std::vector<std::string>{"QUIT\r\n"});
    QVERIFY(!s.Fixture.Form->IdFTP1.Connected());
}

void TestClose::transferInProgressIsAbortedThenQuit()
{
    const QString big = m_root.filePath(QStringLiteral("upload-source.bin"));
    QVERIFY(writeFile(big, QByteArray(48 * 1024 * 1024, 'x')));

    TSession s(m_server.port());
    TMainForm& form = *s.Fixture.Form;
    form.show();
    form.IdFTP1.Connect(true, 10000);
    IsConnected = true;
    bool closeRequested = false;
    // As a click on the close box would: the window's close runs from the client's pump.
    form.IdFTP1.OnWork = [&](TWorkMode, std::int64_t) {
        IsBusy = true;
        if (!closeRequested) {
            closeRequested = true;
            // Posting with a zero timeout, rather than calling close() inside OnWork, makes the
            // close run when the client next pumps events during Put, as a click on the close box
            // would.
            QTimer::singleShot(0, &form, [&form] { form.close(); });
        }
    };
    const size_t before = s.Sent.size();
    try {
        form.IdFTP1.Put(big.toStdString(), "aborted.bin");
    } catch (const std::exception&) {
        // An aborted store may end either way.
    }
    QVERIFY(closeRequested);
    QVERIFY(!form.isVisible());
    QVERIFY(!form.IdFTP1.Connected());

    std::vector<std::string> commands;
    for (const std::string& line : s.SentSince(before))
        commands.push_back(
            line.substr(0, line.find(' ') == std::string::npos ? line.size() - 2 : line.find(' ')));
    const auto stor = std::find(commands.begin(), commands.end(), "STOR");
    QVERIFY(stor != commands.end());
    // Everything after the STOR must be exactly ABOR then QUIT, in that order, with nothing else
    // in between.
    QCOMPARE(std::vector<std::string>(stor + 1, commands.end()),
             (std::vector<std::string>{"ABOR", "QUIT"}));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestClose test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_close.moc"
