#include "ProDOS/DateTime.h"

namespace ProDOS {

DateTime::DateTime() : _date(0), _time(0) {
    init(::time(nullptr));
}

// Time 0 is what an undated entry reads as, so it is written back as no date: a copy that keeps
// times (cp -a) keeps a file undated.
DateTime::DateTime(time_t t) : _date(0), _time(0) {
    if (t != 0)
        init(t);
}

DateTime::DateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute)
    : _date(0), _time(0) {
    init(year, month, day, hour, minute);
}

DateTime::DateTime(unsigned date, unsigned time) : _date(date), _time(time) {}

void DateTime::init(time_t t) {
    struct tm tm = {};
    if (!::localtime_r(&t, &tm)) {
        init(1940, 1, 1, 0, 0);
        return;
    }
    init(static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
         static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
         static_cast<unsigned>(tm.tm_min));
}

void DateTime::init(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    if (year < 1940) {
        _date = 0x5021; // 1 January 1940
        _time = 0;
        return;
    }
    if (year > 2039) {
        _date = 0x4F9F; // 31 December 2039, 23:59
        _time = 0x173B;
        return;
    }
    // 15 March 2024 is stored as year 24, so the date word is 15 | 3 << 5 | 24 << 9 = 0x306F.
    unsigned stored = year >= 2000 ? year - 2000 : year - 1900;
    _date = day | month << 5 | stored << 9;
    _time = minute | hour << 8;
}

unsigned DateTime::year() const {
    // Stored years below 40 are this century's: ProDOS 8's own rule for dates after 1999.
    unsigned y = _date >> 9;
    if (y <= 39)
        y += 100;
    return y + 1900;
}

time_t DateTime::toUnix() const {
    // Without this test mktime would normalise month 0, day 0 of 2000 to 30 November 1999.
    if (_date == 0)
        return 0;
    struct tm tm = {};
    tm.tm_min = static_cast<int>(minute());
    tm.tm_hour = static_cast<int>(hour());
    tm.tm_mday = static_cast<int>(day());
    tm.tm_mon = static_cast<int>(month()) - 1;
    tm.tm_year = static_cast<int>(year()) - 1900;
    // The words carry no daylight saving flag, so mktime has to work it out.
    tm.tm_isdst = -1;
    return ::mktime(&tm);
}

} // namespace ProDOS
