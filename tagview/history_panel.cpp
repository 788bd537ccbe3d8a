/*
 * Shows the visits held in a history file as a timeline over a span of time, with one picked tag's
 * visits and strength plot below it. Questions go to the worker and come back through OnAnswer,
 * which matches them by serial; a serial of 0 means nothing is awaited. The worker keeps just its
 * latest question, so the timeline goes first and the picked tag's question follows its answer. A
 * timeline answer covers more than the view, and m_haveFromMs and m_haveToMs record how far, so
 * small moves need no new reading.
 */
#include "tagview/history_panel.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "tagview/tag_plot.h"
#include "tagview/timeline_view.h"

namespace veltora {
namespace {

constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;

std::int64_t SpanMs(HistoryPanel::Span span) {
    switch (span) {
        case HistoryPanel::Span::Hour:
            return kHourMs;
        case HistoryPanel::Span::Day:
            return kDayMs;
        case HistoryPanel::Span::Week:
            return 7 * kDayMs;
    }
    // Reached only by a value outside the enum, which then counts as a day.
    return kDayMs;
}

QString Local(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A minute row more than this after the one before starts a new segment: the tag was not
// heard in the minutes between.
constexpr std::int64_t kMinuteBreakMs = kMinuteMs;

}  // namespace

HistoryPanel::HistoryPanel(Clock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock), m_worker(std::make_unique<HistoryTabWorker>()) {
    setObjectName(QStringLiteral("pnlHistory"));
    connect(m_worker.get(), &HistoryTabWorker::answered, this, &HistoryPanel::OnAnswer);

    m_cboSpan = new QComboBox(this);
    m_cboSpan->setObjectName(QStringLiteral("cboHistorySpan"));
    m_cboSpan->addItem(QStringLiteral("Last hour"), static_cast<int>(Span::Hour));
    m_cboSpan->addItem(QStringLiteral("Last day"), static_cast<int>(Span::Day));
    m_cboSpan->addItem(QStringLiteral("Last week"), static_cast<int>(Span::Week));
    // Index 1 is "Last day", matching the one-day span set at the end of this constructor.
    m_cboSpan->setCurrentIndex(1);
    // `activated` fires on a person's choice and not on setCurrentIndex, so ShowLast can set the
    // box without being called again from here. It also fires when the same entry is chosen again,
    // which brings the span back to now.
    connect(m_cboSpan, &QComboBox::activated, this,
            [this](int i) { ShowLast(static_cast<Span>(m_cboSpan->itemData(i).toInt())); });
    const auto button = [this](const QString& text, const char* name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        // Keeps Enter from pressing a focused button when the panel sits inside a dialog.
        b->setAutoDefault(false);
        return b;
    };
    m_cmdEarlier = button(QStringLiteral("\u25c0"), "cmdEarlier");
    m_cmdEarlier->setToolTip(QStringLiteral("Earlier by half the span"));
    m_cmdLater = button(QStringLiteral("\u25b6"), "cmdLater");
    m_cmdLater->setToolTip(QStringLiteral("Later by half the span"));
    m_cmdNow = button(QStringLiteral("Now"), "cmdNow");
    m_cmdOpen = button(QStringLiteral("Open history\u2026"), "cmdOpenHistory");
    m_cmdExport = button(QStringLiteral("Export visits\u2026"), "cmdExportVisits");
    m_lblFile = new QLabel(this);
    m_lblFile->setObjectName(QStringLiteral("lblHistoryFile"));
    m_lblFile->setTextFormat(Qt::PlainText);
    // With the width ignored, a long path is cut at the label's edge instead of forcing the window
    // wider; SetFile puts the whole text in the tooltip.
    m_lblFile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    m_view = new TimelineView(this);
    m_view->SetTimeline(&m_timeline, nullptr);
    // Half of what is on show: a view of 24 hours moves 12 hours back, so half of the old view
    // stays visible.
    connect(m_cmdEarlier, &QPushButton::clicked, this,
            [this] { m_view->Pan(-(m_view->ToMs() - m_view->FromMs()) / 2); });
    connect(m_cmdLater, &QPushButton::clicked, this,
            [this] { m_view->Pan((m_view->ToMs() - m_view->FromMs()) / 2); });
    // Keeps the length of the span, zoomed or not, and moves its end to the present. ShowSpan then
    // turns following on again.
    connect(m_cmdNow, &QPushButton::clicked, this, [this] {
        const std::int64_t span = m_view->ToMs() - m_view->FromMs();
        const std::int64_t now = m_clock.Now().wallMs;
        ShowSpan(now - span, now);
    });
    connect(m_cmdOpen, &QPushButton::clicked, this, &HistoryPanel::AskAndOpen);
    connect(m_cmdExport, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Export visits"),
            QDir::home().filePath(QStringLiteral("veltora-visits.csv")),
            QStringLiteral("CSV files (*.csv);;All files (*)"));
        if (path.isEmpty()) return;
        const QString failure = ExportTo(path);
        if (!failure.isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("Export visits"), failure);
        }
    });
    // Following is decided by the right edge alone: a view that ends at or after the present
    // follows, and one moved into the past stays where it was put until it reaches the present
    // again.
    connect(m_view, &TimelineView::spanChanged, this, [this](std::int64_t from, std::int64_t to) {
        m_following = to >= m_clock.Now().wallMs;
        if (from < m_haveFromMs || to > m_haveToMs) AskTimeline();
        // The tag's figures follow once the span holds still a moment: asked at every step
        // of a drag, each would cancel the one before.
        if (m_picked >= 0) m_tagLater->start();
        UpdateStatus();
    });
    connect(m_view, &TimelineView::tagPicked, this, &HistoryPanel::PickTag);
    m_tagLater = new QTimer(this);
    // Each start() restarts the single shot, so a run of span changes leads to one AskTag,
    // kTagSettleMs after the last of them.
    m_tagLater->setSingleShot(true);
    m_tagLater->setInterval(kTagSettleMs);
    connect(m_tagLater, &QTimer::timeout, this, &HistoryPanel::AskTag);

    m_visits = new QTableWidget(0, 7, this);
    m_visits->setObjectName(QStringLiteral("grdVisits"));
    m_visits->setHorizontalHeaderLabels({QStringLiteral("Arrived"), QStringLiteral("Departed"),
                                         QStringLiteral("Duration"), QStringLiteral("Reports"),
                                         QStringLiteral("Lowest"), QStringLiteral("Mean"),
                                         QStringLiteral("Highest")});
    m_visits->verticalHeader()->hide();
    m_visits->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_visits->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_visits->horizontalHeader()->setStretchLastSection(true);
    m_visits->setWordWrap(false);
    m_visits->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_visits->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // Measured from a text of the same shape as Local's, so that both date columns fit in the
    // current font.
    const int dateWidth =
        fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16;
    m_visits->setColumnWidth(0, dateWidth);
    m_visits->setColumnWidth(1, dateWidth);

    m_plot = new TagPlot(this);
    m_plot->setObjectName(QStringLiteral("pltHistoryStrength"));
    m_plot->SetTimeFormat(QStringLiteral("d MMM HH:mm"));

    auto* below = new QSplitter(Qt::Horizontal, this);
    below->addWidget(m_visits);
    below->addWidget(m_plot);
    below->setChildrenCollapsible(false);
    below->setSizes({420, 580});
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("splHistory"));
    split->addWidget(m_view);
    split->addWidget(below);
    split->setChildrenCollapsible(false);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);

    m_lblStatus = new QLabel(this);
    m_lblStatus->setObjectName(QStringLiteral("lblHistoryStatus"));
    m_lblStatus->setTextFormat(Qt::PlainText);
    m_lblStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_lblStatus->setMinimumHeight(m_lblStatus->fontMetrics().height());

    auto* top = new QHBoxLayout();
    top->addWidget(m_cboSpan);
    top->addWidget(m_cmdEarlier);
    top->addWidget(m_cmdLater);
    top->addWidget(m_cmdNow);
    top->addWidget(m_lblFile, 1);
    top->addWidget(m_cmdOpen);
    top->addWidget(m_cmdExport);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(split, 1);
    layout->addWidget(m_lblStatus);

    const std::int64_t now = m_clock.Now().wallMs;
    m_view->SetSpan(now - kDayMs, now, now);
    UpdateStatus();
}

HistoryPanel::~HistoryPanel() = default;

// Drops all that was read from the former file before asking the new one. An unchanged path and
// ownership return early, so a repeated call keeps the picked tag and the timeline.
void HistoryPanel::SetFile(const QString& path, bool own) {
    if (path == m_path && own == m_own) return;
    m_path = path;
    m_own = own;
    m_worker->SetFile(path.toStdString());
    m_timeline = Timeline{};
    m_tagVisits.clear();
    m_picked = -1;
    m_visits->setRowCount(0);
    m_plot->Show({}, m_view->FromMs(), m_view->ToMs());
    // An empty read range: a view of present-day times ends past 0, so the range checks ask again
    // instead of taking the old file's reading as covering it.
    m_haveFromMs = m_haveToMs = 0;
    m_view->SetTimeline(&m_timeline, m_names);
    if (path.isEmpty()) {
        m_lblFile->setText(QStringLiteral("No history"));
    } else {
        m_lblFile->setText(
            (own ? QStringLiteral("This monitor's history: ") : QStringLiteral("Read-only: ")) +
            QDir::toNativeSeparators(path));
        AskTimeline();
    }
    m_lblFile->setToolTip(m_lblFile->text());
    UpdateStatus();
}

// The pointer is kept, not a copy of the names, so they must live as long as the panel uses them.
// It is handed to the view again with the same timeline.
void HistoryPanel::SetNames(const TagNames* names) {
    m_names = names;
    m_view->SetTimeline(&m_timeline, names);
}

// Sets the box as well, so that a call from code leaves it showing the span in use.
void HistoryPanel::ShowLast(Span span) {
    m_cboSpan->setCurrentIndex(m_cboSpan->findData(static_cast<int>(span)));
    const std::int64_t now = m_clock.Now().wallMs;
    ShowSpan(now - SpanMs(span), now);
}

void HistoryPanel::ShowSpan(std::int64_t fromMs, std::int64_t toMs) {
    const std::int64_t now = m_clock.Now().wallMs;
    m_view->SetSpan(fromMs, toMs, now);
    // The span is read back from the view rather than taken from the arguments, so following and
    // the range check go by what is really shown.
    m_following = m_view->ToMs() >= now;
    if (m_view->FromMs() < m_haveFromMs || m_view->ToMs() > m_haveToMs) AskTimeline();
    // Does nothing if the line before last has just asked for the timeline; OnAnswer then asks for
    // the tag.
    if (m_picked >= 0) AskTag();
    UpdateStatus();
}

// Moves a following view on to the present, at most once per kFollowMs. The wait is counted on the
// monotonic clock from the latest timeline question, whatever caused it, so setting the wall clock
// neither stalls nor hurries it.
void HistoryPanel::Refresh() {
    if (!m_own || m_path.isEmpty() || !m_following || !isVisible()) return;
    const ClockReading now = m_clock.Now();
    if (now.monotonicMs - m_askedAtMs < kFollowMs) return;
    // Keep the span's length and let it end at now again.
    const std::int64_t span = m_view->ToMs() - m_view->FromMs();
    m_view->SetSpan(now.wallMs - span, now.wallMs, now.wallMs);
    // Asked without a range check: the new end usually lies inside the range already read, but
    // that reading cannot hold what was written since.
    AskTimeline();
    if (m_picked >= 0) AskTag();
}

void HistoryPanel::AskTimeline() {
    if (m_path.isEmpty()) return;
    // A span on each side as well, so that scrolling by less than a span needs no question.
    const std::int64_t span = m_view->ToMs() - m_view->FromMs();
    HistoryAsk ask;
    ask.kind = HistoryAsk::Kind::Timeline;
    // A view from 10:00 to 12:00 asks for 08:00 to 14:00.
    ask.sinceMs = m_view->FromMs() - span;
    ask.untilMs = m_view->ToMs() + span;
    m_askedAtMs = m_clock.Now().monotonicMs;
    // Replacing the serial makes a late answer to an earlier question match nothing in OnAnswer.
    m_timelineSerial = m_worker->Ask(ask);
    m_tagSerial = 0;  // the worker keeps only the latest question: ask the tag's again after
    m_status = QStringLiteral("Reading\u2026");
    UpdateStatus();
}

void HistoryPanel::AskTag() {
    if (m_path.isEmpty() || m_picked < 0) return;
    // The worker answers only its latest question: while the timeline's is out, the tag's
    // waits for it (OnAnswer asks it then).
    if (m_timelineSerial != 0) return;
    HistoryAsk ask;
    ask.kind = HistoryAsk::Kind::Tag;
    ask.tag = m_picked;
    // Just the visible span, without the timeline's margins, so the tag is asked again after each
    // change of span.
    ask.sinceMs = m_view->FromMs();
    ask.untilMs = m_view->ToMs();
    m_tagSerial = m_worker->Ask(ask);
}

// While a timeline question is out AskTag returns at once, and the "Reading tag" text stands until
// OnAnswer has asked and been answered.
void HistoryPanel::PickTag(std::int64_t tag) {
    m_picked = tag;
    m_view->SetPicked(tag);
    m_tagStatus = QStringLiteral("Reading tag %1\u2026").arg(tag);
    AskTag();
    UpdateStatus();
}

void HistoryPanel::OnAnswer(const HistoryAnswer& answer) {
    if (answer.serial == m_timelineSerial) {
        // Cleared before the AskTag below, which would otherwise return as if the timeline were
        // still awaited. After a failure the former timeline and its range stay in use.
        m_timelineSerial = 0;
        if (answer.status == QueryStatus::Failed) {
            m_status = QStringLiteral("History not read: ") + QString::fromStdString(answer.error);
        } else {
            m_timeline = BuildTimeline(answer.visits, answer.outages, answer.ask.sinceMs,
                                       answer.ask.untilMs);
            m_timeline.truncated = answer.truncated;
            // The range comes from the question, not the view, which may have moved while the
            // worker was reading.
            m_haveFromMs = answer.ask.sinceMs;
            m_haveToMs = answer.ask.untilMs;
            m_view->SetTimeline(&m_timeline, m_names);
            m_status =
                QStringLiteral("%1 tags, %2 visits, %3 outages read in %4 ms%5")
                    .arg(m_timeline.rows.size())
                    .arg(answer.visits.size())
                    .arg(m_timeline.outages.size())
                    .arg(answer.queryMs, 0, 'f', 0)
                    .arg(answer.truncated ? QStringLiteral(" (cut: more than that)") : QString());
        }
        // AskTimeline gave up any tag question, so it is put again here, after a failed timeline
        // too. This also renews the tag's figures each time Refresh moves the view.
        if (m_picked >= 0) AskTag();
    } else if (answer.serial == m_tagSerial) {
        m_tagSerial = 0;
        ShowTag(answer);
    }
    UpdateStatus();
    emit shown();
}

// Fills the table and plot from a tag's answer. A failure changes the status text alone, leaving
// the former rows and plot in place.
void HistoryPanel::ShowTag(const HistoryAnswer& answer) {
    if (answer.status == QueryStatus::Failed) {
        m_tagStatus = QStringLiteral("Tag %1 not read: %2")
                          .arg(answer.ask.tag)
                          .arg(QString::fromStdString(answer.error));
        return;
    }
    m_tagVisits = answer.visits;
    m_visits->setRowCount(static_cast<int>(m_tagVisits.size()));
    const auto cell = [this](int row, int column, const QString& text, bool number) {
        auto* item = new QTableWidgetItem(text);
        if (number) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_visits->setItem(row, column, item);
    };
    // Newest first: the visit a person looks for is usually the last.
    for (std::size_t i = 0; i < m_tagVisits.size(); ++i) {
        const VisitRow& v = m_tagVisits[m_tagVisits.size() - 1 - i];
        const int r = static_cast<int>(i);
        // Whole seconds up to the last report, for an open visit too. 125 s reads "2:05", 3599 s
        // "59:59" and 5400 s "1 h 30 min".
        const std::int64_t s = (v.lastMs - v.arrivedMs) / 1000;
        cell(r, 0, Local(v.arrivedMs), false);
        cell(r, 1, v.open ? QStringLiteral("still here") : Local(v.lastMs), false);
        cell(r, 2,
             s >= 3600 ? QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s / 60 % 60)
                       : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0')),
             true);
        cell(r, 3, QString::number(v.reports), true);
        cell(r, 4, QString::number(v.strengthMin), true);
        cell(r, 5, QString::number(v.strengthMean, 'f', 1), true);
        cell(r, 6, QString::number(v.strengthMax), true);
    }
    // The per-minute mean, broken where a minute was not heard, as the live plot breaks
    // at a silence.
    PlotLine line;
    line.tagId = answer.ask.tag;
    std::int64_t lastMinute = 0;
    for (const MinuteRow& m : answer.minutes) {
        // Minutes starting at 0 and 60000 ms share a segment; a next one at 180000 is 120000 later
        // and opens another. The first row finds no segment, so the starting value of lastMinute
        // is never compared.
        if (line.segments.empty() || m.minuteMs - lastMinute > kMinuteBreakMs) {
            line.segments.emplace_back();
        }
        // The mean is drawn at the middle of its minute, 30 s after its start.
        line.segments.back().append(
            QPointF(static_cast<double>(m.minuteMs + kMinuteMs / 2), m.strengthMean));
        lastMinute = m.minuteMs;
    }
    m_plot->Show(answer.minutes.empty() ? std::vector<PlotLine>{} : std::vector<PlotLine>{line},
                 answer.ask.sinceMs, answer.ask.untilMs);
    m_tagStatus = QStringLiteral("%1: %2 visits, %3 minutes heard%4")
                      .arg(TagTitle(answer.ask.tag, m_names))
                      .arg(m_tagVisits.size())
                      .arg(answer.minutes.size())
                      .arg(answer.truncated ? QStringLiteral(" (cut)") : QString());
}

void HistoryPanel::UpdateStatus() {
    QString text = QStringLiteral("%1 to %2").arg(Local(m_view->FromMs()), Local(m_view->ToMs()));
    if (!m_status.isEmpty()) text += QStringLiteral(". ") + m_status;
    if (m_picked >= 0 && !m_tagStatus.isEmpty()) text += QStringLiteral(". ") + m_tagStatus;
    m_lblStatus->setText(text);
    m_lblStatus->setToolTip(text);
    m_cmdExport->setEnabled(!m_path.isEmpty());
}

// Writes the picked tag's visits as last answered or, with none picked, those of every timeline
// row. Returns an empty text on success, else the path and the error for the caller to show.
QString HistoryPanel::ExportTo(const QString& path) {
    const bool oneTag = m_picked >= 0;
    std::vector<VisitRow> all;
    if (!oneTag) {
        for (const TimelineRow& row : m_timeline.rows) {
            all.insert(all.end(), row.visits.begin(), row.visits.end());
        }
        // The rows were joined one after another, so their visits are put in order of arrival
        // across rows; equal arrivals keep the order of the rows.
        std::stable_sort(all.begin(), all.end(), [](const VisitRow& a, const VisitRow& b) {
            return a.arrivedMs < b.arrivedMs;
        });
    }
    const std::string csv =
        VisitsCsv(oneTag ? m_tagVisits : all, m_view->FromMs(), m_view->ToMs(), m_names);
    QFile file(path);
    // Opening already empties an existing file, so a later failure does not bring its old content
    // back. The flush is checked because QFile buffers writes, and a full disk may show only then.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(csv.data(), static_cast<qint64>(csv.size())) !=
            static_cast<qint64>(csv.size()) ||
        !file.flush()) {
        return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
    }
    return {};
}

void HistoryPanel::AskAndOpen() {
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open history"),
        m_path.isEmpty() ? QDir::homePath() : QFileInfo(m_path).absolutePath(),
        QStringLiteral("History files (*.sqlite *.db);;All files (*)"));
    // A cancelled dialog gives an empty path and changes nothing. A file chosen here is set as not
    // the monitor's own, so Refresh leaves it alone.
    if (!path.isEmpty()) SetFile(path, false);
}

}  // namespace veltora
