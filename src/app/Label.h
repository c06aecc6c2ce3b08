#pragma once

#include <QEvent>
#include <QLabel>

// A label that sizes itself to its caption, as the window's labels do: its top-left corner stays
// where the window puts it, its size follows the text and the font. Set the text through TLabel,
// not through QLabel, for the size to follow at once.
class TLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

    void setText(const QString& text)
    {
        // Sizing measures the text: not worth doing again for the text the label shows.
        if (m_sized && text == QLabel::text())
            return;
        QLabel::setText(text);
        adjustSize();
        m_sized = true;
    }
    void setNum(int number) { setText(QString::number(number)); }

protected:
    void changeEvent(QEvent* e) override
    {
        QLabel::changeEvent(e);
        if (e->type() == QEvent::FontChange)
            adjustSize();
    }

private:
    bool m_sized = false;
};
