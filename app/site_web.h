#pragma once
// The site as the page's source (--site URL --http PORT): its readers, where each tag is,
// and its moves as live events. Both faces serve the site through this.

#include <QTimer>
#include <memory>

#include "intake/clock.h"
#include "site/site_face.h"
#include "web/web_source.h"

namespace veltora {

// {"time":..,"site":{"broker":"up"|"down","readers":N,"online":N,"reading":N,"tags":N,
//  "gone":N,"bad":N}}. Cannot fail.
QByteArray SiteStatusJson(const SiteFace& face, std::int64_t wallMs);
// {"time":..,"readers":[{"name":..,"key":..,"host":..,"device":..,"online":bool|null,
//  "link":"reading"|"gone"|null,"reports_per_second":..,"errors":..,"active_tags":..,
//  "last_seen":ms|null}]} in the picture's order. Cannot fail.
QByteArray SiteReadersJson(const SiteFace& face, std::int64_t wallMs);
// {"time":..,"tags_known":N,"truncated":bool,"tags":[{"tag":..,"name":..,"where":..|null,
//  "strength":..,"since":ms,"others":[..],"gone":bool}]}: the first `limit` by number,
// "name" only for a named tag. Cannot fail.
QByteArray SiteTagsJson(const SiteFace& face, std::int64_t wallMs, std::size_t limit);
// A move as PREFIX/move tells it, with "event":"moved" so that it reads as an event.
QByteArray SiteMoveEvent(const SiteFace& face, const SiteMove& move);

class SiteWebSource final : public WebSource {
public:
    // `face` and `clock` must outlive the source.
    SiteWebSource(SiteFace& face, Clock& clock);

    std::int64_t MonotonicMs() override { return m_clock.Now().monotonicMs; }
    std::int64_t WallMs() override { return m_clock.Now().wallMs; }
    QByteArray StatusJson() override;
    QByteArray TagsJson(std::size_t limit) override;
    // {"type":"site","status":{..},"readers":{..},"tags":{.., at most `limit`}}
    QByteArray NowMessage(std::size_t limit) override;
    QByteArray ReadersJson() override;

private:
    SiteFace& m_face;
    Clock& m_clock;
    // A busy broker drains many times a second; the picture goes out at most this often.
    QTimer m_nowPace;
    QTimer m_second;
};

}  // namespace veltora
