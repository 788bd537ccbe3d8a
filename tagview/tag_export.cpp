/*
 * Turns the samples of a tag history into CSV lines and saves them so that the target is replaced
 * only once the writes have succeeded. ExportHistoryCsv walks the samples once, gathers lines in a
 * byte buffer and passes them to a QSaveFile in pieces. One IsoTimeWriter serves the whole walk,
 * so the offset it caches carries over from sample to sample. IsoLocalTime builds its text through
 * QDateTime and keeps no state between calls.
 */
#include "tagview/tag_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QSaveFile>
#include <cstdint>

#include "tags/strength_value.h"

namespace veltora {

// The sign is taken off before dividing, so -12600 s becomes 210 minutes and reads -03:30, without
// a second minus in the minutes.
QString IsoLocalTime(std::int64_t wallMs) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(wallMs);
    const int offset = local.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) +
           QLatin1Char(offset < 0 ? '-' : '+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// C++ division rounds towards zero; this rounds down, so times before 1970 fall in the right
// period: FloorDiv(-1, 900000) is -1, not 0. `b` must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Appends `value` with at least `width` digits, zeros in front.
void AppendDigits(QByteArray& out, std::int64_t value, int width) {
    // The digits are gathered lowest first and copied out backwards. A 64-bit value has at most 20
    // of them.
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negated as unsigned, because the smallest int64 has no positive counterpart in the signed
    // type.
    std::uint64_t v =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // Runs at least once, so zero still yields a digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) out += '-';
    // The width counts digits without the sign: -5 at width 4 becomes -0005.
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

}  // namespace

void IsoTimeWriter::Append(std::int64_t wallMs, QByteArray& out) {
    constexpr std::int64_t kQuarterMs = 15 * 60 * 1000;
    const std::int64_t quarter = FloorDiv(wallMs, kQuarterMs);
    // m_quarter starts at the smallest int64, which no quotient here can reach, so the first call
    // fills the cache. Times out of order cost more lookups.
    if (quarter != m_quarter) {
        m_quarter = quarter;
        const int offset = QDateTime::fromMSecsSinceEpoch(wallMs).offsetFromUtc();
        m_offsetMs = std::int64_t{offset} * 1000;
        const int minutes = (offset < 0 ? -offset : offset) / 60;
        m_offsetText[0] = offset < 0 ? '-' : '+';
        // An offset of 330 minutes gives the digits 0, 5, 3 and 0, so +05:30.
        m_offsetText[1] = static_cast<char>('0' + minutes / 600);
        m_offsetText[2] = static_cast<char>('0' + minutes / 60 % 10);
        m_offsetText[3] = ':';
        m_offsetText[4] = static_cast<char>('0' + minutes % 60 / 10);
        m_offsetText[5] = static_cast<char>('0' + minutes % 10);
    }
    const std::int64_t local = wallMs + m_offsetMs;
    const std::int64_t days = FloorDiv(local, 86400000);
    // As the day was rounded down, this lies between 0 and 86399999 before 1970 too.
    const std::int64_t msOfDay = local - days * 86400000;
    // The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    // Years here start on 1 March, which puts the leap day last. For day 0, z is 719468, era 4,
    // doe 135080, yoe 369 and doy 306; mp is then 10, which gives 1970-01-01.
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, month, 2);
    out += '-';
    AppendDigits(out, day, 2);
    out += 'T';
    AppendDigits(out, msOfDay / 3600000, 2);
    out += ':';
    AppendDigits(out, msOfDay / 60000 % 60, 2);
    out += ':';
    AppendDigits(out, msOfDay / 1000 % 60, 2);
    out += '.';
    AppendDigits(out, msOfDay % 1000, 3);
    out.append(m_offsetText, 6);
}

QString ExportHistoryCsv(const TagHistory& history, const std::vector<std::size_t>& tags,
                         const QString& path, ExportCount* count) {
    // An empty list starts with every tag wanted. Repeated indices set the same flag again, and
    // those past the end are skipped, so a list of nothing else yields just the header.
    std::vector<bool> wanted(history.TagCount(), tags.empty());
    for (const std::size_t tag : tags) {
        if (tag < wanted.size()) wanted[tag] = true;
    }
    std::vector<bool> written(history.TagCount(), false);
    ExportCount counted;

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    QByteArray chunk = QByteArrayLiteral("tag,time,strength,frame,flags\r\n");
    bool failed = false;
    IsoTimeWriter times;
    // Written in pieces, so an hour of samples never sits in memory twice over.
    const auto flush = [&] {
        // After a failed write the walk runs on, but nothing more is written; the buffer is still
        // emptied so that it stops growing.
        if (!failed && file.write(chunk) != chunk.size()) failed = true;
        chunk.clear();
    };
    history.ForEachSampleInOrder([&](std::size_t tag, const TagSample& sample) {
        if (!wanted[tag]) return;
        chunk += QByteArray::number(static_cast<qlonglong>(history.TagId(tag)));
        chunk += ',';
        times.Append(sample.wallMs, chunk);
        chunk += ',';
        char strength[kStrengthTextMax];
        chunk.append(strength, static_cast<qsizetype>(WriteStrength(sample.strength, strength)));
        chunk += ',';
        chunk += QByteArray::number(static_cast<qlonglong>(sample.frame));
        chunk += ',';
        chunk += QByteArray::number(sample.flags);
        chunk += "\r\n";
        ++counted.samples;
        if (!written[tag]) {
            written[tag] = true;
            ++counted.tags;
        }
        // Tested after a whole line, so a piece can pass 65536 bytes by part of a line.
        if (chunk.size() >= 1 << 16) flush();
    });
    // Writes what is left below the limit, or the header alone when no sample was wanted.
    flush();
    if (failed) {
        const QString why = file.errorString();
        file.cancelWriting();
        return why;
    }
    if (!file.commit()) return file.errorString();
    if (count != nullptr) *count = counted;
    return {};
}

}  // namespace veltora
