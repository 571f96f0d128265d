/*
 * Works out the process time zone's UTC offsets, and the seconds where they change, ahead of time,
 * so that a signal handler can turn a time into a fourteen-digit local stamp by arithmetic alone.
 * Prepare fills the table of changes and Format only scans it, so Prepare has to run first,
 * outside any handler.
 */
#include "crashdump/local_time_stamp.h"

#include <climits>

namespace {

struct OffsetChange {
    time_t from;
    long offset;
};

constexpr int kMaxChanges = 64;
constexpr int kDaysAhead = 731;
// Entry 0 starts at LONG_MIN, so it covers every time before the first change found. Until Prepare
// runs, the offset is 0 and stamps come out in UTC.
OffsetChange g_changes[kMaxChanges] = {{LONG_MIN, 0}};
int g_changeCount = 1;

long OffsetAt(time_t when) {
    tm local{};
    return ::localtime_r(&when, &local) ? local.tm_gmtoff : 0;
}

}  // namespace

void LocalTimeStamp::Prepare(time_t now) {
    ::tzset();
    long current = OffsetAt(now);
    g_changes[0] = {LONG_MIN, current};
    int count = 1;
    time_t before = now;
    // Day by day, then to the second where the offset changes.
    for (int day = 1; day <= kDaysAhead && count < kMaxChanges; ++day) {
        const time_t after = now + day * 86400L;
        const long offset = OffsetAt(after);
        if (offset != current) {
            time_t low = before, high = after;
            // Bisection keeps OffsetAt(low) == current and OffsetAt(high) != current, so high ends
            // on the first second of the new offset. A one-day span takes about 17 probes.
            while (high - low > 1) {
                const time_t middle = low + (high - low) / 2;
                (OffsetAt(middle) == current ? low : high) = middle;
            }
            g_changes[count++] = {high, offset};
            current = offset;
        }
        before = after;
    }
    g_changeCount = count;
}

time_t LocalTimeStamp::Now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void LocalTimeStamp::Format(time_t when, char out[15]) {
    long offset = g_changes[0].offset;
    // The last change at or before when wins. Times past the covered span keep the last offset
    // found.
    for (int i = 1; i < g_changeCount; ++i)
        if (when >= g_changes[i].from)
            offset = g_changes[i].offset;
    const long long local = static_cast<long long>(when) + offset;
    long long days = local / 86400;
    long long seconds = local % 86400;
    // Division truncates toward zero, so a local time before 1970 leaves a negative remainder. For
    // example, local = -1 gives days 0 and seconds -1, corrected to day -1 at 86399 (23:59:59).
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    days += 719468;
    // The added 719468 makes days count from March 1 of year 0, so a leap day falls at the end of
    // a year. 146097 days make one 400-year era, and negative days are floored to the era below.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const long long fields[] = {year, month, day, seconds / 3600, seconds / 60 % 60, seconds % 60};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    char* p = out;
    for (int i = 0; i < 6; ++i) {
        long long value = fields[i];
        // Digits are written right to left into a fixed width, so a value too wide for its field
        // loses its leading digits.
        for (int digit = widths[i] - 1; digit >= 0; --digit) {
            p[digit] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += widths[i];
    }
    *p = '\0';
}
