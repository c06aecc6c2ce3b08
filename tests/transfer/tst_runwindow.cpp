// What the window shows and asks around an upload run, against pyftpdlib (through the fault
// proxy where the run must be slow): one progress line per transfer, the question before a close
// during a run, Japanese texts, the number fields, and what the command line can queue.

#include "app/LogPane.h"
#include "tests/support/FormFixture.h"
#include "tests/support/ftp/FaultProxy.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "text/Exception.h"
#include "transfer/ErrorText.h"
#include "transfer/NumberFields.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Registers TIdStatus with Qt's meta-type system so that statusTexts_data can use it as a QTest
// column and statusTexts can read it with QFETCH.
Q_DECLARE_METATYPE(TIdStatus)

namespace {

// A port on 127.0.0.1 where nothing listens.
int ClosedPort()
{
    // The address is value-initialised, so its port is 0 and bind lets the kernel choose a free
    // loopback port. getsockname then reads that port back. The socket never listens and is closed
    // at once, so a connection to the returned port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Shifts each character by 0xFEE0, which maps printable ASCII onto the full-width forms. For
// example, "2171" becomes "２１７１" (U+FF12 U+FF11 U+FF17 U+FF11). It is only used on digit strings
// here.
QString FullWidth(const QString& ascii)
{
    QString out = ascii;
    for (QChar& c : out)
        c = QChar(char16_t(c.unicode() + 0xFEE0));
    return out;
}

// Counts the lines that begin with start; a match elsewhere in a line does not count. It is used
// to count progress lines, which all begin "Upload Speed".
int Count(const QStringList& lines, const QString& start)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString& l) { return l.startsWith(start); }));
}

} // namespace

// Qt Test object. The private slots run in the order they are declared, each one after init, and
// each _data slot feeds the slot of the same name. One pyftpdlib server, started in initTestCase,
// serves every test.
class TestRunWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void progressLineIsReplacedInPlace();
    void runLogKeepsItsLinesThroughABigUpload();
    void closeDuringARunAsksFirst_data();
    void closeDuringARunAsksFirst();
    void controlsStayBusyBetweenFiles_data();
    void controlsStayBusyBetweenFiles();
    void halfWidthNumbers_data();
    void halfWidthNumbers();
    void numberFieldsInTheWindow_data();
    void numberFieldsInTheWindow();
    void errorTexts_data();
    void errorTexts();
    void statusTexts_data();
    void statusTexts();
    void certificateReasons_data();
    void certificateReasons();
    void refusedConnectionIsLoggedInJapanese();
    void runLogSpeaksJapanese();
    void commandLineArguments();
    void secondStartWithAFolder();

private:
    // One window set up against a local site and an FTP port. Fixture is declared before Form, so
    // it is built first and Form can bind to the form that Fixture owns.
    struct TRun
    {
        TFormFixture Fixture;
        TMainForm& Form;

        TRun(const QString& siteRoot, int port) : Form(*Fixture.Form)
        {
            TSiteFields fields;
            fields.Port = port;
            fields.RemoteTop = "/www";
            fields.LocalTop = siteRoot;
            Fixture.FillSite(fields);
        }
        QLineEdit* Edit(const char* name) { return Fixture.Edit(name); }
        QCheckBox* Check(const char* name) { return Fixture.Check(name); }
        QPushButton* Button(const char* name) { return Fixture.Button(name); }
        // The paths still waiting in the form's upload queue, in queue order. A file that was sent
        // has left this list, and a file that was refused or not reached stays in it.
        QStringList Queue() { return Form.UploadQueue().Items(); }
        // A click on Transfer with the mouse, once the idle refresh has enabled it; returns when
        // the run has ended.
        bool ClickTransfer()
        {
            // The window is shown before the wait. qWaitFor keeps handling events for up to 5000
            // ms until Transfer is enabled, and gives false on time-out so the caller's QVERIFY
            // fails.
            Form.show();
            QPushButton* transfer = Button("UploadBtn");
            if (!QTest::qWaitFor([&] { return transfer->isEnabled(); }, 5000))
                return false;
            QTest::mouseClick(transfer, Qt::LeftButton);
            return true;
        }
        // Matches part of a line. Callers use this for lines that carry a path or a count, and use
        // QStringList::contains on LogLines when a whole line must match.
        bool LogHas(const QString& text)
        {
            const QStringList lines = Form.LogLines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString& l) { return l.contains(text); });
        }
    };

    QString MakeSite(const QList<QPair<QString, qsizetype>>& files);
    void ResetServerTop();

    // m_dir holds the local sites, one subfolder per MakeSite call. m_pyRoot is the FTP server's
    // root folder. m_sites numbers the subfolders so that no two tests share a site.
    QTemporaryDir m_dir;
    QTemporaryDir m_pyRoot;
    PyFtpd m_pyftpd;
    int m_sites = 0;
};

void TestRunWindow::initTestCase()
{
    QVERIFY(m_dir.isValid() && m_pyRoot.isValid());
    // The server is started once and serves every test; each test only resets its www folder.
    QVERIFY(m_pyftpd.start(m_pyRoot.path()));
}

void TestRunWindow::init()
{
    // These flags are reset before each test, so every test starts idle and not connected,
    // whatever the test before it left behind.
    IsConnected = IsBusy = AbortRequested = false;
    ResetServerTop();
}

void TestRunWindow::ResetServerTop()
{
    // Deleting and recreating www means each test's checks on the server only see files uploaded
    // in that test.
    QDir(m_pyRoot.filePath("www")).removeRecursively();
    QDir(m_pyRoot.path()).mkpath("www");
}

QString TestRunWindow::MakeSite(const QList<QPair<QString, qsizetype>>& files)
{
    // Builds paths such as m_dir/site1, m_dir/site2 and so on; the counter is increased before
    // use, so the first site is site1.
    const QString top = m_dir.filePath(QStringLiteral("site%1").arg(++m_sites));
    QList<QPair<QString, QByteArray>> contents;
    for (const auto& [name, size] : files)
        contents.append({name, patternBytes(size)});
    writeTree(top, contents);
    return top;
}

// The pane itself: a progress line replaces the one before it, shown or not yet shown; any
// other line ends it, and the next transfer's progress starts a line of its own.
void TestRunWindow::progressLineIsReplacedInPlace()
{
    // The pane writes into the view only on Flush, so each check calls Flush first.
    QPlainTextEdit view;
    TLogPane pane(&view);
    pane.Append("STOR a.html");
    // The first progress line follows the STOR line as a new line of its own.
    pane.SetProgress("Upload Speed ?");
    pane.Flush();
    QCOMPARE(view.toPlainText(), QStringLiteral("STOR a.html\nUpload Speed ?"));
    // A second progress line overwrites the shown one, so the view still has two lines.
    pane.SetProgress("Upload Speed 8.00 KB/s; 残り 0分3秒");
    pane.Flush();
    QCOMPARE(view.toPlainText(),
             QStringLiteral("STOR a.html\nUpload Speed 8.00 KB/s; 残り 0分3秒"));
    // Replaced, then other lines, all before one flush.
    pane.SetProgress("Upload Speed 9.00 KB/s; 残り 0分0秒");
    // An ordinary line ends the progress line, so "9.00 KB/s" stays in the log as the last state
    // of that transfer.
    pane.Append("226 Transfer complete.");
    pane.SetProgress("Upload Speed ?");
    // Two progress updates in a row: the second replaces the first, and only the part before
    // "\r\n" is kept, as the expected list shows.
    pane.SetProgress("Upload Speed 1.00 KB/s; 残り 0分0秒\r\nextra");
    pane.Flush();
    const QStringList expected = {"STOR a.html", "Upload Speed 9.00 KB/s; 残り 0分0秒",
                                  "226 Transfer complete.", "Upload Speed 1.00 KB/s; 残り 0分0秒"};
    QCOMPARE(view.toPlainText().split('\n'), expected);
    // The pane's own line list must agree with what the view shows.
    QCOMPARE(QStringList(pane.Lines().begin(), pane.Lines().end()), expected);
    // EndProgress ends the progress line with no other line, so the next SetProgress starts a
    // fifth line instead of replacing the fourth.
    pane.EndProgress();
    pane.SetProgress("Upload Speed ?");
    pane.Flush();
    QCOMPARE(view.toPlainText().split('\n').size(), 5);
}

// A big upload writes hundreds of blocks; the pane still holds the log-in, the directory steps
// and a not-sent line from before it, with one progress line per file.
void TestRunWindow::runLogKeepsItsLinesThroughABigUpload()
{
    // 6 << 20 is 6291456 bytes, large enough to send many blocks. gone.html is queued here but
    // deleted before the run, so it becomes the one file that is not sent.
    const QString site = MakeSite({{"a.html", 100}, {"gone.html", 100}, {"big.bin", 6 << 20}});
    TRun run(site, m_pyftpd.port());
    run.Form.WMDropFiles({site + "/a.html", site + "/gone.html", site + "/big.bin"});
    QVERIFY(QFile::remove(site + "/gone.html"));
    QVERIFY(run.ClickTransfer());
    QCOMPARE(readAll(m_pyRoot.filePath("www/big.bin")), patternBytes(6 << 20));
    const QStringList log = run.Form.LogLines();
    // On failure, the first 20 log lines are printed to help find the cause.
    QVERIFY2(log.contains("USER user"), qPrintable(log.mid(0, 20).join('\n')));
    QVERIFY(log.contains("CWD /www"));
    QVERIFY(run.LogHas(site + "/gone.html は存在しない"));
    // One progress line per sent file (a.html and big.bin), however many blocks were sent.
    QCOMPARE(Count(log, "Upload Speed"), 2);
    // The big file's line is its last state, right before the server's final reply.
    const qsizetype last = log.lastIndexOf(QRegularExpression("Upload Speed .*"));
    // On failure, this prints the line before the progress line and the two lines after it.
    QVERIFY2(log.at(last + 1).startsWith("226"), qPrintable(log.mid(last - 1, 4).join('\n')));
    // Two files were sent, and gone.html counts as not sent.
    QVERIFY(run.LogHas("送信 2 件、未送信 1 件"));
    // The run leaves the FTP session connected; Quit ends it before the next test.
    run.Form.IdFTP1.Quit();
}

// Esc (the cancel button's key) or a click on Close while a slow store runs: the question comes
// first. No keeps the run going to the end; Yes ends the store and closes the window.
void TestRunWindow::closeDuringARunAsksFirst_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::addColumn<int>("answer");
    // The answer is stored as an int so it can be compared with mrNo after QFETCH.
    QTest::newRow("Esc, No") << true << int(mrNo);
    QTest::newRow("Esc, Yes") << true << int(mrYes);
    QTest::newRow("Close clicked, No") << false << int(mrNo);
    QTest::newRow("Close clicked, Yes") << false << int(mrYes);
}

void TestRunWindow::closeDuringARunAsksFirst()
{
    QFETCH(bool, byEscape);
    QFETCH(int, answer);
    // 3 << 20 is 3145728 bytes. The proxy's --rate option slows the store, so the run is still
    // going when Esc or Close arrives.
    const qsizetype size = 3 << 20;
    const QString site = MakeSite({{"big.bin", size}});
    FaultProxy proxy;
    QVERIFY(proxy.start(m_pyftpd.port(), {"--rate", "1500000"}));
    TRun run(site, proxy.port());
    run.Form.WMDropFiles({site + "/big.bin"});
    bool sent = false;
    bool busyAfterAnswer = false;
    // This hook runs in the run's event pump. It handles events first so the window stays
    // responsive. It acts only once (sent), and only after the store has begun: the form is busy
    // and TransferSize is not zero. The answer is queued before the key or click, so the question
    // is answered without a real dialog box. IsBusy is recorded right after the answer is handled.
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        if (sent || !IsBusy || run.Form.Progress.TransferSize == 0)
            return;
        sent = true;
        run.Fixture.Services->MessageBoxAnswers = {answer};
        if (byEscape) {
            // Esc goes to the widget that has focus, or to the form itself when no widget has it.
            QWidget* focus = run.Form.focusWidget() ? run.Form.focusWidget() : &run.Form;
            QTest::keyClick(focus, Qt::Key_Escape);
        } else {
            QTest::mouseClick(run.Button("CloseBtn"), Qt::LeftButton);
        }
        busyAfterAnswer = IsBusy;
    };
    QVERIFY(run.ClickTransfer());
    QVERIFY(sent);
    // Exactly one question was asked, even though the hook and the run kept pumping events
    // afterwards.
    QCOMPARE(run.Fixture.Services->MessageBoxes.size(), size_t(1));
    const TMessageBoxRequest& question = run.Fixture.Services->MessageBoxes.front();
    QCOMPARE(question.Text, QStringLiteral("転送中です。転送を中止して終了しますか？"));
    QCOMPARE(question.Buttons, TMsgButtons::YesNo);
    // With No the store goes on: the form is still busy right after the answer, the window stays
    // open, the whole file arrives, and the queue is empty.
    if (answer == mrNo) {
        QVERIFY(busyAfterAnswer);
        QVERIFY(run.Form.isVisible());
        QCOMPARE(readAll(m_pyRoot.filePath("www/big.bin")), patternBytes(size));
        QVERIFY(run.Queue().isEmpty());
        run.Form.IdFTP1.Quit();
    } else {
        QVERIFY(!run.Form.isVisible());
        QVERIFY(!run.Form.IdFTP1.Connected());
        // With Yes the store is cut short, so the server's copy is smaller than the source.
        // QTRY_VERIFY keeps retrying until this holds or its time-out runs out.
        QTRY_VERIFY(readAll(m_pyRoot.filePath("www/big.bin")).size() < size);
    }
}

void TestRunWindow::controlsStayBusyBetweenFiles_data()
{
    QTest::addColumn<bool>("abortBetweenFiles");
    // The row names are test labels only; the boolean decides whether 中止 is clicked.
    QTest::newRow("the whole run") << false;
    QTest::newRow("中止 clicked between two files") << true;
}

// From the first file to the end of the run the controls show a run under way, also in the
// pump between two files: 中止 takes a click there, 転送 and the settings pages do not. The run's
// end returns them to waiting.
void TestRunWindow::controlsStayBusyBetweenFiles()
{
    QFETCH(bool, abortBetweenFiles);
    const QString site = MakeSite({{"a.html", 100}, {"b.html", 100}, {"c.html", 100}});
    TRun run(site, m_pyftpd.port());
    run.Form.WMDropFiles({site + "/a.html", site + "/b.html", site + "/c.html"});
    QPushButton* abort = run.Button("AbortBtn");
    QPushButton* upload = run.Button("UploadBtn");
    auto* settings = run.Fixture.Control<QTabWidget>("pcSession");
    auto* state = run.Fixture.Control<QLabel>("lbTransaction");
    QStringList idle;
    int betweenFiles = 0;
    // Each pump during the run checks the four controls. Any moment that looks idle is recorded
    // with the queue size and IsBusy, so one failure message lists them all.
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        if (!run.Form.Running())
            return;
        if (!abort->isEnabled() || upload->isEnabled() || settings->isEnabled() ||
            state->text() != QStringLiteral("転送中"))
            idle << QStringLiteral("%1 queued, busy %2").arg(run.Queue().size()).arg(IsBusy);
        // The pump between the first file and the second: the first has left the queue and
        // the second's step has not begun.
        if (!IsBusy && run.Queue().size() == 2 && betweenFiles++ == 0 && abortBetweenFiles)
            QTest::mouseClick(abort, Qt::LeftButton);
    };
    QVERIFY(run.ClickTransfer());
    // Proves that at least one pump ran between two files, so the check above really covered that
    // gap.
    QVERIFY(betweenFiles > 0);
    QVERIFY2(idle.isEmpty(), qPrintable("waiting controls during the run: " + idle.join(", ")));
    if (abortBetweenFiles) {
        // After the abort, b.html and c.html are still queued in order, and b.html never reached
        // the server.
        QCOMPARE(run.Queue(), QStringList({site + "/b.html", site + "/c.html"}));
        QVERIFY(!QFileInfo::exists(m_pyRoot.filePath("www/b.html")));
    } else {
        QVERIFY(run.Queue().isEmpty());
        QCOMPARE(readAll(m_pyRoot.filePath("www/c.html")), patternBytes(100));
    }
    // Once the run ends, whether finished or aborted, 中止 is disabled, the settings pages are
    // enabled again and the state label reads 転送待ち.
    QVERIFY(!abort->isEnabled());
    QVERIFY(settings->isEnabled());
    QCOMPARE(state->text(), QStringLiteral("転送待ち"));
    run.Form.IdFTP1.Quit();
}

void TestRunWindow::halfWidthNumbers_data()
{
    QTest::addColumn<QString>("text");
    // -1 in this column means FieldInteger gives no value. No row expects the integer -1 itself.
    QTest::addColumn<int>("integer"); // -1: none
    QTest::addColumn<bool>("isPort");
    QTest::newRow("ASCII") << "2171" << 2171 << true;
    QTest::newRow("full-width digits") << "２１７１" << 2171 << true;
    QTest::newRow("full-width time-out") << "６０" << 60 << true;
    QTest::newRow("mixed widths") << "2１7１" << 2171 << true;
    QTest::newRow("ideographic spaces around") << "\u3000６０\u3000" << 60 << true;
    QTest::newRow("full-width minus") << "－５" << -5 << false;
    // A leading ＄ marks a hexadecimal number: ＄１５ is 0x15, which is 21.
    QTest::newRow("full-width hexadecimal") << "＄１５" << 21 << true;
    QTest::newRow("trailing letter") << "２１７１x" << -1 << false;
    QTest::newRow("empty") << "" << -1 << false;
    // Zero is an integer but not a port, like -5 and 65536 below; 65535 is the highest port
    // accepted.
    QTest::newRow("zero") << "０" << 0 << false;
    QTest::newRow("highest port") << "65535" << 65535 << true;
    QTest::newRow("above the ports") << "６５５３６" << 65536 << false;
    // Only ASCII and full-width digits count as digits; other Unicode digits make the whole field
    // have no value.
    QTest::newRow("Arabic-Indic digits are no digits") << "\u0662\u0661" << -1 << false;
    QTest::newRow("circled digit") << "\u2460" << -1 << false;
}

void TestRunWindow::halfWidthNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, integer);
    QFETCH(bool, isPort);
    // FieldInteger gives an optional, so value_or(-1) turns "no value" into the column's -1.
    QCOMPARE(FieldInteger(text).value_or(-1), integer);
    // Only whether FieldPort accepts the text is checked, not the value it gives.
    QCOMPARE(FieldPort(text).has_value(), isPort);
}

// The number fields as typed, against pyftpdlib: full-width digits connect to the port they
// name; a port that is no port, or a time-out that is no integer, is refused before any
// connection with a message naming the field.
void TestRunWindow::numberFieldsInTheWindow_data()
{
    QTest::addColumn<QString>("port"); // "@": the server's, "@@": the server's in full width
    QTest::addColumn<QString>("timeOut");
    QTest::addColumn<QString>("refusal"); // empty: the file is stored
    // Each row uses a 10-second time-out unless the time-out itself is under test.
    QTest::newRow("full-width port") << "@@"
                                     << "10"
                                     << "";
    QTest::newRow("full-width time-out") << "@"
                                         << "６０"
                                         << "";
    QTest::newRow("port with a letter")
        << "２１７１x"
        << "10"
        << "リモートポート '２１７１x' は 1～65535 の整数ではありません";
    QTest::newRow("port 0") << "0"
                            << "10"
                            << "リモートポート '0' は 1～65535 の整数ではありません";
    QTest::newRow("port above 65535") << "70000"
                                      << "10"
                                      << "リモートポート '70000' は 1～65535 の整数ではありません";
    QTest::newRow("time-out no integer") << "@"
                                         << "abc"
                                         << "タイムアウト 'abc' は整数ではありません";
}

void TestRunWindow::numberFieldsInTheWindow()
{
    QFETCH(QString, port);
    QFETCH(QString, timeOut);
    QFETCH(QString, refusal);
    const QString site = MakeSite({{"a.html", 100}});
    TRun run(site, m_pyftpd.port());
    const QString serverPort = QString::number(m_pyftpd.port());
    // Turns the port column into the text typed. For example, a server on port 2121 gives "２１２１"
    // for "@@" and "2121" for "@".
    run.Edit("edPort")->setText(port == "@@"  ? FullWidth(serverPort)
                                : port == "@" ? serverPort
                                              : port);
    run.Edit("edTimeOut")->setText(timeOut);
    run.Form.WMDropFiles({site + "/a.html"});
    QVERIFY(run.ClickTransfer());
    if (refusal.isEmpty()) {
        QCOMPARE(readAll(m_pyRoot.filePath("www/a.html")), patternBytes(100));
        run.Form.IdFTP1.Quit();
        return;
    }
    // A refused field stops the run before any connection. The refusal is the last log line, no
    // connecting line appears, and the file stays queued.
    QVERIFY(!run.Form.IdFTP1.Connected());
    const QStringList log = run.Form.LogLines();
    QCOMPARE(log.last(), refusal);
    QVERIFY(!run.LogHas("接続しています"));
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
}

void TestRunWindow::errorTexts_data()
{
    // A shared_ptr to the base type lets rows of different exception classes share one column.
    // Dereferencing it in errorTexts keeps each object's own type.
    QTest::addColumn<std::shared_ptr<std::exception>>("error");
    QTest::addColumn<QString>("text");
    using P = std::shared_ptr<std::exception>;
    QTest::newRow("refused") << P(std::make_shared<EIdSocketError>(
                                    "Socket Error # 111: Connection refused.", ECONNREFUSED))
                             << "接続できません: 127.0.0.1:2174 が接続を拒否しました";
    QTest::newRow("reset") << P(std::make_shared<EIdSocketError>(
                                  "Socket Error # 104: Connection reset by peer.", ECONNRESET))
                           << "127.0.0.1:2174 との接続がリセットされました";
    // An errno with no Japanese text of its own keeps the English message after a Japanese prefix.
    QTest::newRow("unknown errno")
        << P(std::make_shared<EIdSocketError>("Socket Error # 5: Input/output error.", EIO))
        << "通信エラー (127.0.0.1:2174): Socket Error # 5: Input/output error.";
    // The message names nowhere.invalid, but the expected text names the context's host,
    // 127.0.0.1.
    QTest::newRow("host not found")
        << P(std::make_shared<EIdResolveError>("Host not found: nowhere.invalid."))
        << "ホスト名 127.0.0.1 が見つかりません";
    QTest::newRow("closed") << P(std::make_shared<EIdConnClosedGracefully>())
                            << "サーバーが接続を閉じました";
    QTest::newRow("aborted") << P(std::make_shared<EIdTransferAborted>()) << "転送は中止されました";
    QTest::newRow("not connected") << P(std::make_shared<EIdNotConnected>()) << "接続していません";
    QTest::newRow("connect time-out")
        << P(std::make_shared<EIdConnectTimeout>())
        << "接続できません: 127.0.0.1:2174 から時間内に応答がありませんでした";
    // The server's reply is passed on unchanged, down to the trailing "\r\n".
    QTest::newRow("server's reply as sent")
        << P(std::make_shared<EIdProtocolReplyError>(553, "Could not create file.\r\n"))
        << "Could not create file.\r\n";
    // The English reasons in parentheses are translated and joined with "、", as certificateReasons
    // also checks.
    QTest::newRow("certificate not trusted")
        << P(std::make_shared<EIdTLSError>(
               "The server's certificate was not trusted (self-signed certificate; the "
               "certificate does not name 127.0.0.1): the connection was ended before the "
               "log-in."))
        << "サーバーの証明書が信頼されなかったため、ログインの前に接続を終えました "
           "(自己署名の証明書です、証明書に 127.0.0.1 の名前がありません)";
    QTest::newRow("file cannot be opened")
        << P(std::make_shared<EFOpenError>("Cannot open file \"/site/a.html\". Permission denied"))
        << "ファイルを開けません: /site/a.html (読み取りの権限がありません)";
    QTest::newRow("file cannot be read")
        << P(std::make_shared<EReadError>(
               "Cannot read file \"/site/b c.html\". Input/output error"))
        << "ファイルを読めません: /site/b c.html (入出力エラーが起きました)";
    // A message that is already Japanese, from the settings file or from the program itself, is
    // passed through unchanged.
    QTest::newRow("the settings file's own text")
        << P(std::make_shared<EFOpenError>("ファイル /p/Lodrin.ini は開けません"))
        << "ファイル /p/Lodrin.ini は開けません";
    QTest::newRow("the program's own text")
        << P(std::make_shared<EConvertError>("'x' は整数ではありません"))
        << "'x' は整数ではありません";
    // Any other exception gets a generic Japanese prefix before its what() text.
    QTest::newRow("unknown") << P(std::make_shared<std::runtime_error>("boom"))
                             << "エラーが起きました: boom";
}

void TestRunWindow::errorTexts()
{
    QFETCH(std::shared_ptr<std::exception>, error);
    QFETCH(QString, text);
    // The context supplies the host and port that the socket, resolve and time-out texts name.
    QCOMPARE(JapaneseErrorText(*error, TErrorContext{"127.0.0.1", 2174}), text);
}

void TestRunWindow::statusTexts_data()
{
    QTest::addColumn<TIdStatus>("status");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("japanese");
    QTest::newRow("resolving") << hsResolving << "Resolving hostname localhost."
                               << "ホスト名 localhost を解決しています";
    QTest::newRow("connecting") << hsConnecting << "Connecting to ::1."
                                << "::1 に接続しています";
    QTest::newRow("connected") << hsConnected << "Connected."
                               << "接続しました";
    QTest::newRow("disconnected") << hsDisconnected << "Disconnected."
                                  << "切断しました";
    QTest::newRow("transfer") << ftpTransfer << "Starting FTP transfer"
                              << "転送を開始します";
    QTest::newRow("ready") << ftpReady << "Connection established"
                           << "ログインしました";
    QTest::newRow("aborted") << ftpAborted << "Transfer aborted"
                             << "転送は中止されました";
    // Free status text is translated only when its sentence is known; the TLS version line is kept
    // as it stands.
    QTest::newRow("AUTH TLS refused")
        << hsStatusText << "The server refused AUTH TLS; going on without TLS."
        << "サーバーが AUTH TLS を断ったため、TLS なしで続けます";
    QTest::newRow("TLS version kept") << hsStatusText << "TLS: TLSv1.3"
                                      << "TLS: TLSv1.3";
}

void TestRunWindow::statusTexts()
{
    QFETCH(TIdStatus, status);
    QFETCH(QString, english);
    QFETCH(QString, japanese);
    // The English text is given as a std::string, as the status callback's message would be.
    QCOMPARE(JapaneseStatusText(status, english.toStdString()), japanese);
}

void TestRunWindow::certificateReasons_data()
{
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("japanese");
    QTest::newRow("self-signed") << "self-signed certificate"
                                 << "自己署名の証明書です";
    QTest::newRow("expired") << "certificate has expired"
                             << "証明書の有効期限が切れています";
    QTest::newRow("name") << "the certificate does not name ftp.example.jp"
                          << "証明書に ftp.example.jp の名前がありません";
    // Reasons separated by "; " are translated one by one and joined with "、".
    QTest::newRow("two reasons")
        << "unable to get local issuer certificate; the certificate does not name ::1"
        << "発行者の証明書が見つかりません、証明書に ::1 の名前がありません";
    // A reason with no translation is passed through unchanged.
    QTest::newRow("unknown kept") << "some new reason"
                                  << "some new reason";
}

void TestRunWindow::certificateReasons()
{
    QFETCH(QString, english);
    QFETCH(QString, japanese);
    QCOMPARE(JapaneseCertificateReason(english.toStdString()), japanese);
}

void TestRunWindow::refusedConnectionIsLoggedInJapanese()
{
    const QString site = MakeSite({{"a.html", 100}});
    // Nothing listens on this port, so the connect fails with a refusal that the log must show in
    // Japanese.
    const int port = ClosedPort();
    TRun run(site, port);
    run.Form.WMDropFiles({site + "/a.html"});
    QVERIFY(run.ClickTransfer());
    // The refusal, then the run's summary.
    const QStringList log = run.Form.LogLines();
    QVERIFY(log.size() >= 2);
    // The refusal is the second-to-last line, just before the run's summary.
    QCOMPARE(log[log.size() - 2],
             QStringLiteral("接続できません: 127.0.0.1:%1 が接続を拒否しました").arg(port));
    // The summary counts the file as neither sent nor not sent, since it never left the queue.
    QVERIFY(log.last().startsWith(QStringLiteral("転送終了: 送信 0 件、未送信 0 件")));
    QVERIFY(!run.LogHas("Socket Error"));
    // The file that could not be sent stays in the queue for a later run.
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
}

// The program's own lines of a whole run are Japanese; the dialogue with the server stays as
// sent and received.
void TestRunWindow::runLogSpeaksJapanese()
{
    const QString site = MakeSite({{"a.html", 100}});
    TRun run(site, m_pyftpd.port());
    run.Form.WMDropFiles({site + "/a.html"});
    QVERIFY(run.ClickTransfer());
    const QStringList log = run.Form.LogLines();
    // RNTO a.html is the client's own command to the server, so it must appear exactly as sent,
    // not translated.
    for (const char* line : {"127.0.0.1 に接続します", "127.0.0.1 に接続しています", "接続しました",
                             "ログインしました", "転送を開始します", "RNTO a.html"})
        QVERIFY2(log.contains(line), qPrintable(QString(line) + " missing in\n" + log.join('\n')));
    for (const char* english :
         {"Connecting to", "Connected.", "Connection established", "Starting FTP transfer"})
        QVERIFY2(!run.LogHas(english), qPrintable(english));
    run.Form.IdFTP1.Quit();
    // Quit adds the Japanese disconnect line after the run, which shows that the run itself left
    // the session open.
    QVERIFY(run.Form.LogLines().contains("切断しました"));
}

// The command line of a full start: a folder is walked as a dropped one, in place among the
// files; what cannot be queued gets a line naming it; Qt's option names are file names.
void TestRunWindow::commandLineArguments()
{
    const QString site = MakeSite({{"index.html", 10},
                                   {"blog/a.html", 10},
                                   {"blog/b.html", 10},
                                   {"last.html", 10},
                                   {"locked.html", 10}});
    // A named pipe exists but is not a regular file, so the queue must turn it away with its own
    // reason.
    QVERIFY(::mkfifo(QFile::encodeName(site + "/pipe").constData(), 0600) == 0);
    // Root can read a file whatever its mode bits, so the unreadable case is only checked when the
    // test is not running as root. Otherwise locked.html is expected in the queue.
    const bool canLock = ::geteuid() != 0;
    if (canLock)
        QVERIFY(QFile::setPermissions(site + "/locked.html", QFileDevice::WriteOwner));
    // This file name holds U+FFFD, and its expected line says the name cannot be read as UTF-8,
    // not that the file is missing.
    const QString notUtf8 = site + "/bad" + QChar::ReplacementCharacter + ".html";
    // "-platform" comes before last.html but does not use it up as an option value: last.html is
    // still queued, and "-platform" itself is looked for in the current folder.
    const QStringList arguments = {
        site + "/index.html", site + "/blog",      site + "/missing.html", site + "/pipe", notUtf8,
        "-platform",          site + "/last.html", site + "/locked.html"};
    TFormFixture f(arguments);
    QStringList queued = {site + "/index.html", site + "/blog/a.html", site + "/blog/b.html",
                          site + "/last.html"};
    if (!canLock)
        queued << site + "/locked.html";
    // A folder's files come in the order the file system lists them.
    QStringList items = f.Form->UploadQueue().Items();
    // Folder entries are listed in file-system order, so the two blog files are put in name order
    // before comparing.
    if (items.size() > 2 && items[1] > items[2])
        items.swapItemsAt(1, 2);
    QCOMPARE(items, queued);
    // The waiting counter shows the number of queued files.
    QCOMPARE(f.Control<QLabel>("lbWaitNum")->text(), QString::number(queued.size()));
    QStringList expected = {
        site + "/missing.html は存在しないため、キューに入れませんでした。",
        site + "/pipe は通常のファイルではないため、キューに入れませんでした。",
        notUtf8 + " はファイル名を UTF-8 として読めないため、キューに入れませんでした。",
        QDir::currentPath() + "/-platform は存在しないため、キューに入れませんでした。"};
    if (canLock)
        expected << site + "/locked.html は読み取れないため、キューに入れませんでした。";
    const QStringList log = f.Form->LogLines();
    for (const QString& line : expected)
        QVERIFY2(log.contains(line), qPrintable(line + " missing in\n" + log.join('\n')));
}

// A second start hands a folder over: the running window walks it.
void TestRunWindow::secondStartWithAFolder()
{
    const QString site = MakeSite({{"index.html", 10}, {"blog/a.html", 10}, {"blog/b.html", 10}});
    TFormFixture f;
    // Each message is an encoded path ended by a NUL byte. All three are accepted, even the
    // missing file, which is only logged.
    QVERIFY(f.Form->WMCopyData(QFile::encodeName(site + "/index.html") + '\0'));
    QVERIFY(f.Form->WMCopyData(QFile::encodeName(site + "/blog") + '\0'));
    QVERIFY(f.Form->WMCopyData(QFile::encodeName(site + "/none.html") + '\0'));
    QStringList items = f.Form->UploadQueue().Items();
    // The same reordering of the folder's two files as in commandLineArguments.
    if (items.size() == 3 && items[1] > items[2])
        items.swapItemsAt(1, 2);
    QCOMPARE(items,
             (QStringList{site + "/index.html", site + "/blog/a.html", site + "/blog/b.html"}));
    QCOMPARE(f.Control<QLabel>("lbWaitNum")->text(), QStringLiteral("3"));
    QVERIFY(f.Form->LogLines().contains(site +
                                        "/none.html は存在しないため、キューに入れませんでした。"));
}

int main(int argc, char** argv)
{
    // The offscreen platform is set before QApplication is built, so the window tests need no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Closing the form in the Yes rows of closeDuringARunAsksFirst must not make the application
    // quit in the middle of the remaining tests.
    QApplication::setQuitOnLastWindowClosed(false);
    TestRunWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runwindow.moc"
