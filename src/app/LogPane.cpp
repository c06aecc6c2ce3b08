/*
 * Holds the log as a bounded deque of lines and brings a QPlainTextEdit up to date in batches.
 * Append and SetProgress feed PushLine, which enforces MaxLines and MaxChars and counts appended
 * and dropped lines. ScheduleFlush queues one Flush per burst, no sooner than FlushIntervalMs
 * after the previous one. Flush either rebuilds the view's text or edits only its front and end,
 * using those counters and the stale-last-line flag. It then resets the counters.
 */
#include "app/LogPane.h"

#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

QString TrimLogText(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Code points below 33 are the space and the ASCII control characters, so "  ok\r\n" trims to
    // "ok".
    while (begin < end && text.at(begin).unicode() < 33)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() < 33)
        --end;
    return text.mid(begin, end - begin);
}

TLogPane::TLogPane(QPlainTextEdit* view, QObject* parent) : QObject(parent), m_view(view)
{
    if (m_view) {
        // Zero means no block limit in Qt; the bound is kept by m_lines in PushLine, which Flush
        // mirrors.
        m_view->setMaximumBlockCount(0);
        m_view->setUndoRedoEnabled(false);
        // The pane wears the window's face colour, and the keyboard moves through it although
        // it cannot be edited (Ctrl+Home, Ctrl+End, Page Up, Page Down, arrows).
        QPalette palette = m_view->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::Base, palette.color(group, QPalette::Window));
        m_view->setPalette(palette);
        m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
}

void TLogPane::Append(const QString& text)
{
    const QString trimmed = TrimLogText(text);
    if (trimmed.isEmpty())
        return;
    qsizetype start = 0;
    const qsizetype n = trimmed.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = trimmed.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            PushLine(trimmed.mid(start, i - start));
            // CR LF counts as one break: "a\r\nb" gives "a" and "b", while "a\n\rb" gives "a", ""
            // and "b".
            if (c == QLatin1Char('\r') && i + 1 < n && trimmed.at(i + 1) == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
    }
    PushLine(trimmed.mid(start));
    m_lastIsProgress = false;
    ScheduleFlush();
}

void TLogPane::SetProgress(const QString& text)
{
    QString line = TrimLogText(text);
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line.at(i) == QLatin1Char('\r') || line.at(i) == QLatin1Char('\n')) {
            line.truncate(i);
            break;
        }
    }
    if (line.isEmpty())
        return;
    // A first progress line, or one after ordinary lines, is pushed like any line and becomes the
    // line later calls replace.
    if (!m_lastIsProgress || m_lines.empty()) {
        PushLine(std::move(line));
        m_lastIsProgress = true;
        ScheduleFlush();
        return;
    }
    if (line.size() > MaxChars)
        line.truncate(MaxChars);
    // The replaced line keeps its separator, so only the length difference changes m_chars; it is
    // truncated here because PushLine is bypassed.
    m_chars += line.size() - m_lines.back().size();
    m_lines.back() = std::move(line);
    // A line appended since the last flush is not in the view yet; one that is needs redoing.
    if (m_appended == 0)
        m_viewLastStale = true;
    ScheduleFlush();
}

void TLogPane::PushLine(QString line)
{
    if (line.size() > MaxChars)
        line.truncate(MaxChars);
    // A separator is counted for each line after the first: "ab" then "cde" gives 2 + 1 + 3 = 6.
    m_chars += line.size() + (m_lines.empty() ? 0 : 1);
    m_lines.push_back(std::move(line));
    ++m_appended;
    // Each dropped front line takes its following break with it, hence the +1.
    while (m_lines.size() > static_cast<size_t>(MaxLines) ||
           (m_chars > MaxChars && m_lines.size() > 1)) {
        m_chars -= m_lines.front().size() + 1;
        m_lines.pop_front();
        ++m_droppedFront;
    }
}

void TLogPane::ScheduleFlush()
{
    if (m_flushPending)
        return;
    m_flushPending = true;
    // A transfer writes a line per block, thousands a second: the view follows at most every
    // FlushIntervalMs, which a reader cannot tell from following every line.
    const qint64 since = m_lastFlush.isValid() ? m_lastFlush.elapsed() : FlushIntervalMs;
    if (since >= FlushIntervalMs)
        QMetaObject::invokeMethod(this, &TLogPane::Flush, Qt::QueuedConnection);
    else
        QTimer::singleShot(FlushIntervalMs - since, this, &TLogPane::Flush);
}

void TLogPane::Flush()
{
    m_flushPending = false;
    m_lastFlush.start();
    if (!m_view || (m_appended == 0 && m_droppedFront == 0 && !m_viewLastStale))
        return;
    QTextDocument* doc = m_view->document();
    const auto fresh = static_cast<qsizetype>(m_lines.size());
    // More lines can be pushed than survive between flushes: 600 pushes with MaxLines 500 give
    // m_appended 600, clamped to 500.
    const qsizetype appended = std::min(m_appended, fresh);
    // Rebuilding is cheaper than editing once most of the view would change.
    if (m_droppedFront >= m_viewLines || appended * 2 > fresh) {
        QString all;
        all.reserve(m_chars);
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (i)
                all += QLatin1Char('\n');
            all += m_lines[i];
        }
        m_view->setPlainText(all);
    } else {
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        if (m_droppedFront > 0) {
            cursor.movePosition(QTextCursor::Start);
            // Selecting across m_droppedFront block starts removes those lines together with their
            // breaks.
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, m_droppedFront);
            cursor.removeSelectedText();
        }
        if (m_viewLastStale) {
            cursor.movePosition(QTextCursor::End);
            cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
            // The replaced progress line sits just before the newly appended ones; it overwrites
            // the view's last block.
            cursor.insertText(m_lines[static_cast<size_t>(fresh - appended - 1)]);
        }
        if (appended > 0) {
            QString tail;
            for (qsizetype i = fresh - appended; i < fresh; ++i) {
                // Each new line is preceded by a break because the view's last block already holds
                // the line before it.
                tail += QLatin1Char('\n');
                tail += m_lines[static_cast<size_t>(i)];
            }
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(tail);
        }
        cursor.endEditBlock();
    }
    m_viewLines = fresh;
    m_appended = 0;
    m_droppedFront = 0;
    m_viewLastStale = false;
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    m_view->setTextCursor(end);
    m_view->ensureCursorVisible();
    if (QScrollBar* bar = m_view->verticalScrollBar())
        bar->setValue(bar->maximum());
}
