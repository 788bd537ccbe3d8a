#pragma once
// The strip of status lines along the bottom of the monitor window.

#include <QFrame>
#include <QString>
#include <QStringList>

class QLabel;

namespace veltora {

// Plain, selectable text, one line per segment; a segment its owner lets wrap goes on
// below, broken at its spaces, where it is wider than the strip. Each part of the program that has
// something to say owns a segment under a key of its own ("port", "traffic", "log", an
// outlet's name) and sets its text whenever it changes; no part touches another's
// segment. Segments are shown in the order their keys were first given text, so a segment
// that goes and comes back keeps its place.
//
// The strip keeps room for as many lines as it has ever shown, wrapped lines counted (at
// least the lines it was told to reserve), so a segment coming and going does not make the window
// jump; when it needs more room it emits linesChanged once and its owner makes room.
class StatusStrip final : public QFrame {
    Q_OBJECT
public:
    explicit StatusStrip(QWidget* parent = nullptr);

    // Sets the text of segment `key`; an empty text removes the segment. Line breaks in
    // `text` are shown as spaces: a segment is one line.
    void SetSegment(const QString& key, const QString& text);
    // Lets segment `key` wrap at its spaces; the others stay one line each, cut off on
    // screen where they are wider than the strip (the tool tip has them whole).
    void WrapSegment(const QString& key);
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
    // How many lines `text` (one segment's) takes in the strip's font when the strip is
    // `width` pixels wide; 1 for an empty text or a width of 0 or less. A word wider than
    // the strip stays whole, and is cut off on screen.
    int LinesAt(const QString& text, int width) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

signals:
    // The strip needs a new height: ReservedLines grew.
    void linesChanged(int lines);

private:
    void Refresh();
    // The lines the shown segments take at the strip's width.
    int ShownLines() const;

    QStringList m_keys;     // every key ever given text, in that order
    QStringList m_texts;    // the text of each key; empty while not shown
    QStringList m_wrapped;  // the keys that may wrap
    int m_reserved = 1;
    QLabel* m_lblStatus = nullptr;
};

}  // namespace veltora
