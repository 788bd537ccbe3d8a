#pragma once
// The strip of status lines along the bottom of the monitor window.

#include <QFrame>
#include <QString>
#include <QStringList>

class QLabel;

namespace veltora {

// Plain, selectable text, one line per segment. Each part of the program that has
// something to say owns a segment under a key of its own ("port", "traffic", "log", an
// outlet's name) and sets its text whenever it changes; no part touches another's
// segment. Segments are shown in the order their keys were first given text, so a segment
// that goes and comes back keeps its place.
//
// The strip keeps room for as many lines as it has ever shown (at least the lines it was
// told to reserve), so a segment coming and going does not make the window jump; when it
// needs more room it emits linesChanged once and its owner makes room.
class StatusStrip final : public QFrame {
    Q_OBJECT
public:
    explicit StatusStrip(QWidget* parent = nullptr);

    // Sets the text of segment `key`; an empty text removes the segment. Line breaks in
    // `text` are shown as spaces: a segment is one line.
    void SetSegment(const QString& key, const QString& text);
    // Gives `keys` their places now, in this order, ahead of any key not yet given text;
    // nothing is shown until a segment gets text. For an owner whose segments may be set in
    // any order but must read in one.
    void PlaceSegments(const QStringList& keys);
    // The text of segment `key`, or an empty string when it is not shown.
    QString Segment(const QString& key) const;
    // Every segment shown, in order, one a line.
    QString Text() const;

    // Keeps room for at least `lines` lines.
    void ReserveLines(int lines);
    int ReservedLines() const noexcept { return m_reserved; }
    // The strip's height in pixels for `lines` lines in its font.
    int HeightForLines(int lines) const;

signals:
    // The strip needs a new height: ReservedLines grew.
    void linesChanged(int lines);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Refresh();

    QStringList m_keys;   // every key ever given text, in that order
    QStringList m_texts;  // the text of each key; empty while not shown
    int m_reserved = 1;
    QLabel* m_lblStatus = nullptr;
};

}  // namespace veltora
