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
        QLabel::setText(text);
        adjustSize();
    }
    void setNum(int number) { setText(QString::number(number)); }

protected:
    void changeEvent(QEvent* e) override
    {
        QLabel::changeEvent(e);
        if (e->type() == QEvent::FontChange)
            adjustSize();
    }
};
