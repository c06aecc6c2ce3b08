/*
 * Keeps the queue in the combo box's items and tracks two more things beside them: a count of
 * items per folded path, and a pending list for appends made inside a batch. The queue order is
 * the box items followed by the pending items, and Count, At and Items all read it that way. Every
 * method that uses box indexes or inserts at the head calls Flush first, so pending items move
 * into the box before they are used. Clear discards the pending items instead. All box changes
 * block its signals.
 */
#include "queue/UploadQueue.h"

#include <QComboBox>
#include <QSignalBlocker>

TUploadQueue::TUploadQueue(QComboBox* box, PathStyle style) : m_box(box), m_style(style)
{
    m_box->setEditable(true);
    m_box->setInsertPolicy(QComboBox::NoInsert);
    m_box->setDuplicatesEnabled(true);
    // Items added before the queue took over the box are counted too, so Contains knows about them
    // from the start.
    for (int i = 0; i < m_box->count(); ++i)
        IndexAdd(m_box->itemText(i));
}

bool TUploadQueue::Contains(const QString& path) const
{
    return Occurrences(path) > 0;
}

int TUploadQueue::Occurrences(const QString& path) const
{
    // Paths are counted under FoldPathKey for this style, so any spelling that folds to the same
    // key counts as the same path.
    const auto it = m_count.find(FoldPathKey(m_style, path.toStdString()));
    return it == m_count.end() ? 0 : it->second;
}

void TUploadQueue::Append(const QString& path)
{
    ++m_appends;
    IndexAdd(path);
    if (m_batchDepth > 0) {
        m_pending.append(path);
        return;
    }
    const QSignalBlocker blocker(m_box);
    m_box->addItem(path);
}

void TUploadQueue::InsertHead(const QString& path)
{
    // The flush comes first so that pending items end up behind the new head and not in front of
    // it.
    Flush();
    IndexAdd(path);
    const QSignalBlocker blocker(m_box);
    m_box->insertItem(0, path);
}

void TUploadQueue::RemoveAt(int index)
{
    Flush();
    if (index < 0 || index >= m_box->count())
        return;
    IndexRemove(m_box->itemText(index));
    const QSignalBlocker blocker(m_box);
    m_box->removeItem(index);
}

void TUploadQueue::Clear()
{
    m_pending.clear();
    m_count.clear();
    const QSignalBlocker blocker(m_box);
    m_box->clear();
    m_box->setEditText(QString());
}

int TUploadQueue::Count() const
{
    return m_box->count() + m_pending.size();
}

QString TUploadQueue::At(int index) const
{
    const int inBox = m_box->count();
    // For example, with 3 items in the box and 2 pending, index 4 is pending item 1. An index past
    // the end gets an empty string from value().
    if (index < inBox)
        return index < 0 ? QString() : m_box->itemText(index);
    return m_pending.value(index - inBox);
}

QStringList TUploadQueue::Items() const
{
    QStringList items;
    items.reserve(Count());
    for (int i = 0; i < m_box->count(); ++i)
        items.append(m_box->itemText(i));
    items.append(m_pending);
    return items;
}

int TUploadQueue::SelectedIndex() const
{
    return m_box->currentIndex();
}

void TUploadQueue::Select(int index)
{
    Flush();
    const QSignalBlocker blocker(m_box);
    m_box->setCurrentIndex(index);
}

void TUploadQueue::Flush()
{
    if (m_pending.isEmpty())
        return;
    // Moving the list out and then clearing it leaves m_pending empty in a defined state before
    // the box receives the items.
    const QStringList items = std::move(m_pending);
    m_pending.clear();
    const QSignalBlocker blocker(m_box);
    m_box->addItems(items);
}

void TUploadQueue::IndexAdd(const QString& path)
{
    ++m_count[FoldPathKey(m_style, path.toStdString())];
}

void TUploadQueue::IndexRemove(const QString& path)
{
    const auto it = m_count.find(FoldPathKey(m_style, path.toStdString()));
    // A count that reaches zero is erased, so the map never keeps entries for paths that are no
    // longer queued.
    if (it != m_count.end() && --it->second == 0)
        m_count.erase(it);
}

bool TUploadQueue::Remove(const QString& path)
{
    Flush();
    if (!Contains(path))
        return false;
    // Contains matches folded keys, but this scan needs the exact text. A path that matches only
    // after folding falls through and returns false.
    for (int i = 0; i < m_box->count(); ++i) {
        if (m_box->itemText(i) == path) {
            RemoveAt(i);
            return true;
        }
    }
    return false;
}
