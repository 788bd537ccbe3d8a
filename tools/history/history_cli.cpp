/*
 * Answers one command-line question from an SQLite history file, or prunes that file, and reports
 * the outcome as text and an exit code. RunHistoryCli turns the arguments into a Request, checks
 * the option values, resolves tags through the names and only then opens the history. Query rows
 * become a Table of typed cells, which WriteResult renders as aligned text, CSV or JSON; the
 * counts from pruning take the same path. Results go to `out` and complaints to `err`, so
 * redirected output stays parseable. The current moment comes from system.nowMs throughout, so
 * relative times, `present` and pruning agree on one "now".
 */
#include "tools/history/history_cli.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <variant>

#include "capture/byte_size.h"
#include "history/history_place.h"
#include "history/history_prune.h"
#include "history/history_query.h"
#include "history/history_schema.h"
#include "history/history_writer.h"
#include "names/tag_names.h"
#include "tags/number_text.h"

#ifndef VELTORA_VERSION
// Fallback for a build that does not define the version itself; --version prints it as it stands.
#define VELTORA_VERSION "0"
#endif

namespace veltora {
namespace {

constexpr const char* kUsage = "Usage: veltora-history [OPTION]... VERB [ARGUMENT]...\n";

// The defaults quoted here are plain text, not derived from the constants the code uses, and the
// options repeat kOptions. A change to either has to be made here by hand.
constexpr const char* kHelp =
    "Answers questions from the monitor's history file: when a tag was last heard, its\n"
    "visits, who was there at a moment, a tag's strength per minute, the reader's outages.\n"
    "It only reads, so it may run while monitors write to the same file.\n"
    "\n"
    "Verbs:\n"
    "  last TAG...             when each TAG was last heard, by which reader, how strongly\n"
    "  visits                  the visits, oldest first (--tag, --reader, --since, --until)\n"
    "  present [--at TIME]     the tags there at TIME (default: now)\n"
    "  strength TAG            TAG's reports and strength per minute (--since, --until)\n"
    "  outages                 the times the link to a reader was gone (--reader, --since,\n"
    "                          --until)\n"
    "  prune                   deletes what is past --keep-minutes-days, --keep-visits-days\n"
    "                          and --history-max now, as a monitor would in small steps,\n"
    "                          and gives the free space back; prints what it deleted\n"
    "A TAG is the reader's tag number, or a name from the names file.\n"
    "\n"
    "Options:\n"
    "  --history FILE          the history file (default: the monitor's, see FILES)\n"
    "  --names FILE            the tag names file, lines \"tag,name\" (default: see FILES)\n"
    "  --format FORMAT         table, csv or json (default: table on a terminal, else csv)\n"
    "  --tag TAG               visits of this tag only\n"
    "  --reader NAME           of this reader only (its --reader name)\n"
    "  --since TIME            from TIME on\n"
    "  --until TIME            before TIME\n"
    "  --at TIME               the moment for present\n"
    "  --keep-minutes-days D   prune: per-minute rows older than D days (default 14)\n"
    "  --keep-visits-days D    prune: visits and outages older than D days (default 400)\n"
    "  --history-max SIZE      prune: the oldest rows while the file holds more than SIZE\n"
    "                          (bytes, or with K, M, G; default 1G)\n"
    "  --limit N               at most N rows (default 100000); more are said to be cut\n"
    "  --help                  this text\n"
    "  --version               the version\n"
    "\n"
    "A TIME is ISO 8601 (2026-12-24, 2026-12-24T14:30, 2026-12-24 14:30:05Z,\n"
    "2026-12-24T14:30+01:00; without a zone, local time), a time of day today (14:30),\n"
    "\"now\", or a time ago: a number and s, m, h, d or w (90m, 2h, 7d).\n"
    "\n"
    "Times are shown in local time in the table and as UTC ISO 8601 in csv and json.\n"
    "\n"
    "Exit status: 0 when something was found, 1 when nothing was (or there is no history\n"
    "yet), 2 for a bad command line or a file that cannot be read as a history.\n";

// --- Times ---------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no other month.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are moved down by 399 first; that way yoe
    // stays within 0 to 399 before the year 0 too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y
    // is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `month` must be 1 to 12, as it indexes the array unchecked; ParseIso tests the month first in
// the same condition.
unsigned DaysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits from the front of `text`.
bool Digits(std::string_view& text, std::size_t count, int& value) {
    // On failure `text` keeps its characters, but `value` may already have been overwritten, so
    // callers must give up rather than use it.
    if (text.size() < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(count);
    return true;
}

// Consumes the character only when it matches, which lets ParseIso test for optional separators in
// turn without having to step back.
bool Take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Reads a count and one unit letter as a time before now: "90m" gives nowMs - 5,400,000. An empty
// result is no error yet, since ParseHistoryTime then tries the ISO form.
std::optional<std::int64_t> ParseRelative(std::string_view text, std::int64_t nowMs) {
    // Refuses a unit letter without a count, and keeps text.back() off an empty view.
    if (text.size() < 2) return std::nullopt;
    std::int64_t unitMs = 0;
    switch (text.back()) {
        case 's':
            unitMs = 1000;
            break;
        case 'm':
            unitMs = 60'000;
            break;
        case 'h':
            unitMs = 3'600'000;
            break;
        case 'd':
            unitMs = 86'400'000;
            break;
        case 'w':
            unitMs = 7 * 86'400'000LL;
            break;
        default:
            return std::nullopt;
    }
    text.remove_suffix(1);
    std::int64_t count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The limit is tested after each digit, so the count can grow only tenfold beyond a value
        // already in range and cannot overflow. The limit is 366000 days: "366000d" passes and
        // "366001d" does not.
        count = count * 10 + (c - '0');
        // A thousand years back is as far as anyone asks; it also keeps the sum in range.
        if (count * unitMs > 1000LL * 366 * 86'400'000LL) return std::nullopt;
    }
    return nowMs - count * unitMs;
}

// Eats `text` from the left: date, optional time of day, optional zone. What is left after the
// time decides the zone, and leftover characters make the whole text invalid.
std::optional<std::int64_t> ParseIso(std::string_view text, std::int64_t nowMs) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    // A colon at index 2 marks a time of day such as "14:30", because a full date has a digit of
    // its year there. For the same reason the call below cannot recurse a second time.
    if (text.size() >= 5 && text[2] == ':') {
        // A time of day alone: today's, in local time.
        const auto now = static_cast<std::time_t>(nowMs / 1000);
        std::tm today{};
        if (localtime_r(&now, &today) == nullptr) return std::nullopt;
        char date[16];
        const int n = std::snprintf(date, sizeof date, "%04d-%02d-%02dT", today.tm_year + 1900,
                                    today.tm_mon + 1, today.tm_mday);
        // Four digits, a dash, two digits, a dash, two digits and the T make 11 characters;
        // another length means a year that the four-digit parse could not read back.
        if (n != 11) return std::nullopt;
        return ParseIso(std::string(date) + std::string(text), nowMs);
    }
    // The order matters, as each call continues where the one before it stopped, and the chain
    // ends at the first mismatch.
    if (!Digits(text, 4, year) || !Take(text, '-') || !Digits(text, 2, month) || !Take(text, '-') ||
        !Digits(text, 2, day))
        return std::nullopt;
    // The month is tested before DaysInMonth uses it, so this order has to stay. 2026-02-29 is
    // refused here, while 2028-02-29 passes.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)))
        return std::nullopt;
    // Without a separator the time fields stay 0, so a bare date means midnight. With one, hours
    // and minutes are required and seconds are optional.
    if (Take(text, 'T') || Take(text, ' ')) {
        if (!Digits(text, 2, hour) || !Take(text, ':') || !Digits(text, 2, minute))
            return std::nullopt;
        if (Take(text, ':')) {
            if (!Digits(text, 2, second)) return std::nullopt;
            if (Take(text, '.') || Take(text, ',')) {
                // Milliseconds from the first three digits; further digits are dropped.
                std::size_t digits = 0;
                while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                    if (digits < 3) ms = ms * 10 + (text.front() - '0');
                    ++digits;
                    text.remove_prefix(1);
                }
                if (digits == 0) return std::nullopt;
                // Scales short fractions up to milliseconds: ".5" is read as 5 and becomes 500,
                // ".12" becomes 120.
                for (std::size_t d = digits; d < 3; ++d) ms *= 10;
            }
        }
        // A second of 60 is refused as well, so leap seconds cannot be entered.
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    }
    // The written time counted as if it were UTC; the zone branches below correct it.
    // 1970-01-02T01:00 gives (1 * 24 + 1) * 60 * 60,000 = 90,000,000.
    const std::int64_t wallMs =
        ((DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 24 +
          hour) *
             60 +
         minute) *
            60'000LL +
        second * 1000LL + ms;
    if (text.empty()) {
        // Local time: mktime knows the zone's rules, daylight saving included.
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // A negative value asks mktime to find out for itself whether daylight saving applies at
        // that date; 0 would force standard time.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        return static_cast<std::int64_t>(t) * 1000 + ms;
    }
    // Nothing may follow the Z.
    if (Take(text, 'Z')) return text.empty() ? std::optional<std::int64_t>(wallMs) : std::nullopt;
    // front() is valid here: empty text returned above, and a Take that fails removes nothing.
    const bool east = text.front() == '+';
    if (!Take(text, '+') && !Take(text, '-')) return std::nullopt;
    int offsetHours = 0, offsetMinutes = 0;
    if (!Digits(text, 2, offsetHours)) return std::nullopt;
    // The offset may be written +01, +0100 or +01:00; after a colon the two digits of the minutes
    // are required.
    if (!text.empty()) {
        Take(text, ':');
        if (!Digits(text, 2, offsetMinutes) || !text.empty()) return std::nullopt;
    }
    if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
    const std::int64_t offsetMs = (offsetHours * 60LL + offsetMinutes) * 60'000LL;
    // Clocks east of Greenwich are ahead of UTC, so their offset is taken off: 14:30+01:00 is
    // 13:30 UTC.
    return east ? wallMs - offsetMs : wallMs + offsetMs;
}

// "2026-12-24 15:30:05" in the local zone.
std::string LocalText(std::int64_t ms) {
    // Rounds down before 1970 as well: -1 ms gives second -1, where a plain division would give 0
    // and show a time one second late.
    const auto t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    // A moment the C library cannot convert is shown in UTC rather than left blank.
    if (localtime_r(&t, &tm) == nullptr) return UtcIsoText(ms);
    std::string out;
    AppendPadded(out, tm.tm_year + 1900LL, 4);
    out += '-';
    AppendPadded(out, tm.tm_mon + 1, 2);
    out += '-';
    AppendPadded(out, tm.tm_mday, 2);
    out += ' ';
    AppendPadded(out, tm.tm_hour, 2);
    out += ':';
    AppendPadded(out, tm.tm_min, 2);
    out += ':';
    AppendPadded(out, tm.tm_sec, 2);
    return out;
}

// --- Results as a table of cells ------------------------------------------------------

struct Time {
    // Milliseconds since 1970 in UTC. The struct makes a moment a different type from a plain
    // count, so CellText can tell the two apart inside a Cell.
    std::int64_t ms;
};
// A measured value: one decimal in the table, the shortest exact text in csv and json.
struct Real {
    double value;
};
using Cell = std::variant<std::monostate, std::int64_t, Real, std::string, Time, bool>;

// Each row must hold exactly one cell per column, in column order: WriteTable indexes the widths
// by cell, and WriteJson indexes the cells by column, both without a check.
struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

// The shortest form reads back as the same double, which suits programs; the fixed form suits the
// eye. -61.27 becomes "-61.27" or "-61.3".
std::string RealText(double value, bool shortest) {
    char buf[64];
    const auto [end, ec] =
        shortest ? std::to_chars(buf, buf + sizeof buf, value)
                 : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    (void)ec;
    return std::string(buf, end);
}

// Chosen by --format, or else by whether the output is a terminal.
enum class Format { Table, Csv, Json };

// The one place where a value becomes text, so the three writers differ only in layout and
// quoting. Times are local in the table and UTC elsewhere, and booleans read yes/no except in
// JSON.
std::string CellText(const Cell& cell, Format format) {
    if (std::holds_alternative<std::int64_t>(cell))
        return std::to_string(std::get<std::int64_t>(cell));
    if (std::holds_alternative<Real>(cell))
        return RealText(std::get<Real>(cell).value, format != Format::Table);
    if (std::holds_alternative<std::string>(cell)) return std::get<std::string>(cell);
    if (std::holds_alternative<Time>(cell))
        return format == Format::Table ? LocalText(std::get<Time>(cell).ms)
                                       : UtcIsoText(std::get<Time>(cell).ms);
    if (std::holds_alternative<bool>(cell))
        return format == Format::Json ? (std::get<bool>(cell) ? "true" : "false")
                                      : (std::get<bool>(cell) ? "yes" : "no");
    // Only the empty cell gets here; it shows as a blank in the table and in csv, while WriteJson
    // writes null without asking.
    return {};
}

// Decided per cell by its type, so an empty cell in a column of numbers counts as left-aligned,
// which makes no visible difference.
bool RightAligned(const Cell& cell) {
    return std::holds_alternative<std::int64_t>(cell) || std::holds_alternative<Real>(cell);
}

// Characters on a terminal: UTF-8 continuation bytes take no column.
std::size_t Columns(const std::string& text) {
    // Continuation bytes have the form 10xxxxxx, which the mask picks out. A two-byte letter such
    // as C3 A9 therefore counts once, and padding by byte count would push later columns out of
    // line.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Works in two passes, since a column's width is known only after its last cell has been turned
// into text; the header counts toward the width too.
void WriteTable(const Table& table, std::ostream& out) {
    std::vector<std::vector<std::string>> texts;
    std::vector<std::size_t> widths;
    for (const std::string& column : table.columns) widths.push_back(Columns(column));
    for (const auto& row : table.rows) {
        auto& line = texts.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            line.push_back(CellText(row[i], Format::Table));
            widths[i] = std::max(widths[i], Columns(line.back()));
        }
    }
    // `row` supplies the cell types for alignment; the header has none and passes nullptr, which
    // leaves it left-aligned.
    const auto write = [&](const std::vector<std::string>& cells, const std::vector<Cell>* row) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Cannot go below zero, because the width is the maximum over the header and these
            // very cells.
            const std::string pad(widths[i] - Columns(cells[i]), ' ');
            if (i > 0) line += "  ";
            if (row != nullptr && RightAligned((*row)[i]))
                line += pad + cells[i];
            else
                line += cells[i] + (i + 1 < cells.size() ? pad : std::string());
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    };
    write(table.columns, nullptr);
    for (std::size_t r = 0; r < texts.size(); ++r) write(texts[r], &table.rows[r]);
}

// Quotes only where a comma, quote or line break would split the field, and doubles inner quotes:
// say "hi" becomes "say ""hi""".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// The header line is written even without rows, so a program reading the output still sees the
// columns. Column names skip CsvField because they are fixed words in this code, free of commas
// and quotes.
void WriteCsv(const Table& table, std::ostream& out) {
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        out << (i > 0 ? "," : "") << table.columns[i];
    out << '\n';
    for (const auto& row : table.rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            out << (i > 0 ? "," : "") << CsvField(CellText(row[i], Format::Csv));
        out << '\n';
    }
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Without the cast, bytes of UTF-8 text would be negative where char is signed,
                // and would be escaped as control characters; as it is they pass through
                // unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xf];
                    out += kHex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out + '"';
}

// Writes a single object on one line. An empty result still gives a complete document with an
// empty "rows" array.
void WriteJson(const std::string& verb, const Table& table, bool truncated, std::ostream& out) {
    out << "{\"v\":1,\"query\":" << JsonString(verb) << ",\"rows\":[";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        out << (r > 0 ? "," : "") << '{';
        // The comma depends on what was written, not on the index, because a skipped "name" may be
        // the first column.
        bool first = true;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            // A column called "name" must hold strings, since std::get throws on another type.
            const Cell& cell = table.rows[r][i];
            // A tag without a name has no "name", as in the MQTT events.
            if (table.columns[i] == "name" && std::get<std::string>(cell).empty()) continue;
            out << (first ? "" : ",") << JsonString(table.columns[i]) << ':';
            first = false;
            // Text and times are quoted; numbers and booleans go out bare, and an empty cell is
            // null.
            if (std::holds_alternative<std::monostate>(cell))
                out << "null";
            else if (std::holds_alternative<std::string>(cell) ||
                     std::holds_alternative<Time>(cell))
                out << JsonString(CellText(cell, Format::Json));
            else
                out << CellText(cell, Format::Json);
        }
        out << '}';
    }
    out << "],\"truncated\":" << (truncated ? "true" : "false") << "}\n";
}

// An empty result in table format prints nothing at all here, not even the header; RunHistoryCli
// reports it on `err` instead.
void WriteResult(const std::string& verb, const Table& table, bool truncated, Format format,
                 std::ostream& out) {
    if (format == Format::Json)
        WriteJson(verb, table, truncated, out);
    else if (format == Format::Csv)
        WriteCsv(table, out);
    else if (!table.rows.empty())
        WriteTable(table, out);
}

// --- The command line -------------------------------------------------------------------

struct Request {
    std::string verb;
    std::vector<std::string> arguments;
    // Option values are kept as written and interpreted later by RunHistoryCli. An empty optional
    // means "not given", which is how ParseRequest notices repeated options and options that do
    // not fit the verb.
    std::optional<std::string> history, names, format, tag, reader, since, until, at, limit,
        keepMinutes, keepVisits, maxSize;
};

// Why a command line was refused. ParseRequest returns it in an optional, where empty means the
// line was accepted.
struct Usage {
    std::string message;
};

// Option names and where they are taken.
struct OptionRule {
    const char* name;
    // A pointer to the member, so that one loop can store a value for whichever option was
    // matched.
    std::optional<std::string> Request::*field;
    const char* verbs;  // the verbs that take it, blank-separated; nullptr: all
};

// Drives both the parsing and the check against the verb. A new option needs a field in Request
// and a row here; without a verb list it is accepted everywhere.
const OptionRule kOptions[] = {
    {"--history", &Request::history, nullptr},
    {"--names", &Request::names, nullptr},
    {"--format", &Request::format, nullptr},
    {"--limit", &Request::limit, nullptr},
    {"--tag", &Request::tag, "visits"},
    {"--reader", &Request::reader, "visits present outages"},
    {"--since", &Request::since, "visits strength outages"},
    {"--until", &Request::until, "visits strength outages"},
    {"--at", &Request::at, "present"},
    {"--keep-minutes-days", &Request::keepMinutes, "prune"},
    {"--keep-visits-days", &Request::keepVisits, "prune"},
    {"--history-max", &Request::maxSize, "prune"},
};

// Blanks are put around both the list and the verb so that only whole words match: " present " is
// found in " visits present outages ", but a mere part of a word is not.
bool TakesOption(const OptionRule& rule, const std::string& verb) {
    if (rule.verbs == nullptr) return true;
    const std::string verbs = std::string(" ") + rule.verbs + " ";
    return verbs.find(" " + verb + " ") != std::string::npos;
}

// Options may stand before the verb, so the loop only collects, and the checks that depend on the
// verb follow once it is complete.
std::optional<Usage> ParseRequest(const std::vector<std::string>& args, Request& request) {
    bool onlyArguments = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Words that are not options: the first is the verb, the rest are its arguments. After
        // "--" a leading dash no longer counts, so "last -- -5" asks for tag -5, while "last -5"
        // fails as an unknown option.
        if (onlyArguments || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            if (request.verb.empty())
                request.verb = arg;
            else
                request.arguments.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyArguments = true;
            continue;
        }
        // Splits at the first equals sign only, so "--reader=a=b" has the value "a=b".
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : kOptions)
            if (name == candidate.name) rule = &candidate;
        if (rule == nullptr) return Usage{"unknown option " + name};
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next word whatever it looks like, even with a leading dash, and moves `i`
            // on so that it is not read again as an argument.
            value = args[++i];
        } else {
            return Usage{name + " needs a value"};
        }
        // Tests whether the field is set, not its text, so a repeated option is refused even if
        // its first value was empty.
        if (request.*(rule->field)) return Usage{name + " given twice"};
        request.*(rule->field) = value;
    }
    // RunHistoryCli handles `outages` in its final else, so a verb added here without a branch of
    // its own there would run as an outages query.
    static const char* const kVerbs[] = {"last",     "visits",  "present",
                                         "strength", "outages", "prune"};
    if (request.verb.empty())
        return Usage{"no verb (last, visits, present, strength, outages, prune)"};
    if (std::find_if(std::begin(kVerbs), std::end(kVerbs),
                     [&](const char* v) { return request.verb == v; }) == std::end(kVerbs))
        return Usage{"unknown verb " + request.verb};
    for (const OptionRule& rule : kOptions)
        if (request.*(rule.field) && !TakesOption(rule, request.verb))
            return Usage{std::string(rule.name) + " is not an option of " + request.verb};
    // RunHistoryCli relies on these counts: it takes the first tag for `strength` without looking
    // whether there is one.
    const std::size_t count = request.arguments.size();
    if (request.verb == "last" && count == 0) return Usage{"last needs at least one TAG"};
    if (request.verb == "strength" && count != 1) return Usage{"strength needs one TAG"};
    if (request.verb != "last" && request.verb != "strength" && count != 0)
        return Usage{request.verb + " takes no argument " + request.arguments.front()};
    if (request.format && *request.format != "table" && *request.format != "csv" &&
        *request.format != "json")
        return Usage{"--format is table, csv or json, not " + *request.format};
    return std::nullopt;
}

// Refuses a number with a fraction instead of rounding it. Limits such as 1 to 36500 days are left
// to the callers.
std::optional<std::int64_t> WholeNumber(const std::string& text) {
    const ParsedNumber number = ParseNumber(text);
    if (number.fraction != Fraction::Zero) return std::nullopt;
    return RoundToRange(number, INT64_MIN, INT64_MAX);
}

// A TAG as the user wrote it: a number, else a name from the names file.
std::optional<std::int64_t> TagOf(const std::string& text, const TagNames& names) {
    // The number is tried first, so a name that itself reads as a whole number cannot be reached
    // by name.
    if (const auto number = WholeNumber(text)) return number;
    return names.TagNamed(text);
}

// Makes a string of its own for the cell; an empty one makes WriteJson drop the "name" key.
std::string Name(const TagNames& names, std::int64_t tag) {
    return std::string(names.Find(tag));
}

Cell Optional(const std::optional<std::int64_t>& ms) {
    return ms ? Cell(Time{*ms}) : Cell(std::monostate{});
}

// The order must match the cells built in VisitCells, twelve of each; nothing checks that the two
// agree.
void AddVisitColumns(Table& table) {
    table.columns = {"tag",          "name",          "reader",  "arrived",
                     "departed",     "duration_s",    "reports", "strength_min",
                     "strength_max", "strength_mean", "unheard", "ended"};
}

// An open visit has no departure and is marked "open" instead of with a reason. Its duration runs
// to the last time heard, in whole seconds: arrived at 10,000 and last heard at 75,500 gives 65.
std::vector<Cell> VisitCells(const VisitRow& v, const TagNames& names) {
    return {v.tag,
            Name(names, v.tag),
            v.reader,
            Time{v.arrivedMs},
            v.open ? Cell(std::monostate{}) : Cell(Time{v.lastMs}),
            (v.lastMs - v.arrivedMs) / 1000,
            v.reports,
            Real{v.strengthMin},
            Real{v.strengthMax},
            Real{v.strengthMean},
            v.unheard,
            v.open ? std::string("open") : v.ended};
}

// Reports a query that did not end with Ok and tells the caller to stop; "stopped" stands in when
// the result carries no message.
template <typename Row>
bool Failed(const QueryResult<Row>& result, std::ostream& err) {
    if (result.status == QueryStatus::Ok) return false;
    err << "veltora-history: " << (result.error.empty() ? "stopped" : result.error) << '\n';
    return true;
}

// False whenever stat fails, which includes a directory on the way that may not be searched, not
// just a missing file.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The size of this one file, without SQLite's side files such as the write-ahead log; 0 if it
// cannot be read.
std::int64_t FileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Runs pruning steps, each in a transaction of its own so that monitors writing the file
// wait a moment at most, until a step deletes nothing; then gives every free page back.
// `error` says why it stopped short (what was committed stays pruned).
bool Prune(const std::string& path, std::int64_t nowMs, const HistoryRetention& retention,
           HistoryPruned& pruned, std::string& error) {
    // Owns the connection and is declared before `pruner`, so the connection is still there when
    // the pruner is destroyed.
    HistoryOpen opened = OpenHistoryForWriting(path);
    if (!opened.error.empty()) {
        error = opened.error;
        return false;
    }
    sqlite3* db = opened.db.get();
    HistoryPruner pruner;
    int rc = pruner.Prepare(db);
    const auto exec = [&](const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    };
    // Ends on the first error or on the first step that deletes nothing, so a successful run
    // always makes one last empty step.
    for (bool more = true; rc == SQLITE_OK && more;) {
        HistoryPruned step;
        // Takes the write lock at the start, so a clash with another writer shows up here and not
        // halfway through the deletions.
        rc = exec("BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) rc = pruner.Step(nowMs, retention, step);
        if (rc == SQLITE_OK) rc = exec("COMMIT");
        // Autocommit is off only while a transaction is open. This skips the rollback when BEGIN
        // itself failed or SQLite has already rolled back, and leaves `rc` holding the first
        // error.
        if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) exec("ROLLBACK");
        // Counted only after the commit, so the totals never include rows that a rollback brought
        // back.
        if (rc == SQLITE_OK) pruned += step;
        more = step.Any();
    }
    if (rc == SQLITE_OK) rc = exec("PRAGMA incremental_vacuum");
    // Into the file itself, so that it shrinks now; a reader in the way only delays it.
    if (rc == SQLITE_OK) exec("PRAGMA wal_checkpoint(PASSIVE)");
    if (rc != SQLITE_OK) error = path + ": " + sqlite3_errmsg(db);
    return rc == SQLITE_OK;
}

}  // namespace

std::string DefaultHistoryPath(const std::function<const char*(const char*)>& getEnv) {
    // The monitor's own choice, so both always name the same file.
    LogPlaceSystem system;
    system.getEnv = getEnv;
    return DefaultHistoryPlace(system).path;
}

// The forms do not collide: a relative time ends in a lower-case unit letter, an ISO time in a
// digit or Z.
std::optional<std::int64_t> ParseHistoryTime(std::string_view text, std::int64_t nowMs) {
    if (text == "now") return nowMs;
    if (const auto relative = ParseRelative(text, nowMs)) return relative;
    return ParseIso(text, nowMs);
}

// Returns the exit status. The order is deliberate: help, syntax, values, names, tags, and the
// history last, so a mistyped command cannot touch the file.
int RunHistoryCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const HistoryCliSystem& system) {
    // A separate pass before parsing, so --help works even when the rest of the line is wrong;
    // after "--" the word is an ordinary argument.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "--help") {
            out << kUsage << kHelp;
            return kHistoryFound;
        }
        if (arg == "--version") {
            out << "veltora-history " << VELTORA_VERSION << '\n';
            return kHistoryFound;
        }
    }
    // Prints and yields the usage status, so a check can end with `return usage(...)`.
    const auto usage = [&](const std::string& message) {
        err << "veltora-history: " << message << "\n"
            << kUsage << "Try 'veltora-history --help'.\n";
        return kHistoryUsage;
    };
    Request request;
    if (const auto bad = ParseRequest(args, request)) return usage(bad->message);

    // Every value is checked before any file is opened.
    const auto time = [&](const std::optional<std::string>& text, const char* option,
                          std::optional<std::int64_t>& ms) -> bool {
        // An absent option is fine and leaves `ms` empty, which for --since and --until means no
        // bound on that side.
        if (!text) return true;
        ms = ParseHistoryTime(*text, system.nowMs);
        // The message is already printed here, so the caller just returns the status; its || chain
        // stops at the first bad value and reports only that one.
        if (!ms) usage(std::string(option) + ": not a time: " + *text);
        return ms.has_value();
    };
    TimeRange range;
    std::optional<std::int64_t> at;
    if (!time(request.since, "--since", range.sinceMs) ||
        !time(request.until, "--until", range.untilMs) || !time(request.at, "--at", at))
        return kHistoryUsage;
    QueryBounds bounds;
    if (request.limit) {
        const auto limit = WholeNumber(*request.limit);
        // Tested before the cast below, which would turn a negative number into a huge row limit.
        if (!limit || *limit < 1)
            return usage("--limit: not a number of rows above 0: " + *request.limit);
        bounds.maxRows = static_cast<std::size_t>(*limit);
    }
    // An optional that is not set equals none of these strings, so the choice falls to the kind of
    // output. ParseRequest has already refused other words.
    const Format format = request.format == "json"    ? Format::Json
                          : request.format == "table" ? Format::Table
                          : request.format == "csv"   ? Format::Csv
                          : system.outIsTerminal      ? Format::Table
                                                      : Format::Csv;

    // The names: a file named by --names must be readable; the usual one may be missing.
    TagNames names;
    if (request.names) {
        names = TagNames(*request.names, true);
    } else if (const std::string path = DefaultNamesPath(NamesPlaceSystem{system.getEnv});
               !path.empty()) {
        names = TagNames(path, false);
    }
    names.Check();
    const std::vector<std::string> nameProblems = names.TakeProblems();
    // rfind at position 0 tests for a prefix. With --names, a first problem that does not start
    // with "FILE:" is fatal if no names were loaded; other problems are only printed below and the
    // run goes on.
    if (request.names && names.Count() == 0 && !nameProblems.empty() &&
        nameProblems.front().rfind(*request.names + ":", 0) != 0)
        return usage(nameProblems.front());
    for (const std::string& problem : nameProblems) err << "veltora-history: " << problem << '\n';

    // Resolved only now because names need the names file; the order of the arguments is kept.
    std::vector<std::int64_t> tags;
    for (const std::string& text : request.arguments) {
        const auto tag = TagOf(text, names);
        if (!tag) return usage("not a tag number or a known name: " + text);
        tags.push_back(*tag);
    }
    // Used by `visits` alone; `present` and `outages` are handed the reader and the times
    // directly.
    VisitFilter filter;
    if (request.tag) {
        filter.tag = TagOf(*request.tag, names);
        if (!filter.tag) return usage("--tag: not a tag number or a known name: " + *request.tag);
    }
    filter.reader = request.reader;
    filter.range = range;

    // Starts from the defaults in the order of the struct's fields; the prune options below
    // overwrite only what was given.
    HistoryRetention retention{kDefaultKeepMinutesDays * kDayMs, kDefaultKeepVisitsDays * kDayMs,
                               kDefaultHistoryMaxBytes, HistorySettings{}.pruneRows};
    const auto days = [&](const std::optional<std::string>& text, const char* option,
                          std::int64_t& ms) -> bool {
        if (!text) return true;
        const auto number = WholeNumber(*text);
        // The upper limit of a hundred years also keeps the product with kDayMs far from
        // overflowing.
        if (!number || *number < 1 || *number > 36500) {
            usage(std::string(option) + ": not a number of days from 1 to 36500: " + *text);
            return false;
        }
        ms = *number * kDayMs;
        return true;
    };
    if (!days(request.keepMinutes, "--keep-minutes-days", retention.keepMinutesMs) ||
        !days(request.keepVisits, "--keep-visits-days", retention.keepVisitsMs))
        return kHistoryUsage;
    if (request.maxSize) {
        const auto bytes = ParseByteSize(*request.maxSize);
        if (!bytes) return usage("--history-max: not a size: " + *request.maxSize);
        retention.maxBytes = *bytes;
    }
    Table table;
    bool truncated = false;

    const std::string path = request.history ? *request.history : DefaultHistoryPath(system.getEnv);
    if (path.empty()) return usage("no --history, and no HOME to find the usual history in");
    // A missing file in the usual place just means that nothing was recorded yet, so this is
    // "nothing found" and not an error. A path given by --history gets no such leniency.
    if (!request.history && !Exists(path)) {
        err << "veltora-history: no history yet at " << path << '\n';
        return kHistoryNothing;
    }
    if (request.verb == "prune") {
        // Checked first so that opening for writing is never tried on a path that does not exist.
        if (!Exists(path)) {
            err << "veltora-history: " << path << ": no such file\n";
            return kHistoryUsage;
        }
        HistoryPruned pruned;
        std::string error;
        // Has to be measured before Prune runs; the size after it is read when the row is built.
        const std::int64_t before = FileBytes(path);
        const bool ok = Prune(path, system.nowMs, retention, pruned, error);
        if (!ok) err << "veltora-history: " << error << '\n';
        // Steps already committed stand even if a later one failed, so then the counts are still
        // printed and the status is that of a find. Only a failure that deleted nothing ends here.
        if (!ok && !pruned.Any()) return kHistoryUsage;
        table.columns = {"minutes", "visits", "outages", "bytes_before", "bytes_after"};
        table.rows.push_back(
            {pruned.minutes, pruned.visits, pruned.outages, before, FileBytes(path)});
        WriteResult(request.verb, table, false, format, out);
        return pruned.Any() ? kHistoryFound : kHistoryNothing;
    }

    std::string error;
    // Stays empty if the history could not be opened, with the reason in `error`.
    std::optional<HistoryQuery> query = HistoryQuery::Open(path, error);
    if (!query) {
        err << "veltora-history: " << error << '\n';
        return kHistoryUsage;
    }

    if (request.verb == "last") {
        const auto result = query->Last(tags, bounds);
        if (Failed(result, err)) return kHistoryUsage;
        truncated = result.truncated;
        table.columns = {"tag", "name", "last_heard", "reader", "strength_mean", "arrived", "here"};
        for (const LastHeardRow& row : result.rows)
            table.rows.push_back({row.tag, Name(names, row.tag), Time{row.visit.lastMs},
                                  row.visit.reader, Real{row.visit.strengthMean},
                                  Time{row.visit.arrivedMs}, row.visit.open});
    } else if (request.verb == "visits" || request.verb == "present") {
        // Both verbs yield visit rows and so share their columns; without --at, `present` uses the
        // current moment.
        const auto result = request.verb == "visits" ? query->Visits(filter, bounds)
                                                     : query->PresentAt(at.value_or(system.nowMs),
                                                                        request.reader, bounds);
        if (Failed(result, err)) return kHistoryUsage;
        truncated = result.truncated;
        AddVisitColumns(table);
        for (const VisitRow& row : result.rows) table.rows.push_back(VisitCells(row, names));
    } else if (request.verb == "strength") {
        // front() is valid: ParseRequest insists on exactly one argument for this verb, and one
        // that did not resolve to a tag has already ended the run.
        const auto result = query->Strength(tags.front(), range, bounds);
        if (Failed(result, err)) return kHistoryUsage;
        truncated = result.truncated;
        table.columns = {"minute",       "reader",       "reports",
                         "strength_min", "strength_max", "strength_mean"};
        for (const MinuteRow& row : result.rows)
            table.rows.push_back({Time{row.minuteMs}, row.reader, row.reports,
                                  Real{row.strengthMin}, Real{row.strengthMax},
                                  Real{row.strengthMean}});
    } else {
        // Only `outages` is left here, since `prune` returned earlier and ParseRequest refused
        // unknown verbs.
        const auto result = query->Outages(range, request.reader, bounds);
        if (Failed(result, err)) return kHistoryUsage;
        truncated = result.truncated;
        // An outage without an end has neither "ended" nor a duration, which JSON shows as null.
        // Otherwise whole seconds are given: 1,000 to 61,500 gives 60.
        table.columns = {"reader", "began", "ended", "duration_s", "reason"};
        for (const OutageRow& row : result.rows)
            table.rows.push_back(
                {row.reader, Time{row.beganMs}, Optional(row.endedMs),
                 row.endedMs ? Cell((*row.endedMs - row.beganMs) / 1000) : Cell(std::monostate{}),
                 row.reason});
    }

    WriteResult(request.verb, table, truncated, format, out);
    // Said on `err` in every format, because the table and csv have no place for it in the output
    // itself; JSON also carries its "truncated" flag.
    if (truncated)
        err << "veltora-history: more than " << bounds.maxRows << " rows; the first "
            << bounds.maxRows << " are shown (--limit)\n";
    if (table.rows.empty()) {
        // Only the table prints nothing for an empty result; csv still has its header and JSON its
        // empty array, so they need no notice.
        if (format == Format::Table) err << "veltora-history: nothing found\n";
        return kHistoryNothing;
    }
    return kHistoryFound;
}

}  // namespace veltora
