#include "Pascal/Date.h"

#include <ctime>

namespace Pascal {

Date::operator long() const {
    if (_day == 0 || _month == 0)
        return -1;
    struct tm tm = {};
    tm.tm_sec = 0;
    tm.tm_min = 0;
    tm.tm_hour = 12;
    tm.tm_mday = static_cast<int>(_day);
    tm.tm_mon = static_cast<int>(_month) - 1;
    // Two digits only: 00-39 are read as this century, 40-99 as the last one.
    tm.tm_year = static_cast<int>(_year < 40 ? _year + 100 : _year);
    // Lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm));
}

Date Date::Today() {
    return FromTime(static_cast<long>(std::time(nullptr)));
}

Date Date::FromTime(long time) {
    const std::time_t t = static_cast<std::time_t>(time);
    struct tm tm = {};
    ::localtime_r(&t, &tm);
    return Date(static_cast<unsigned>(tm.tm_year % 100), static_cast<unsigned>(tm.tm_mon + 1),
                static_cast<unsigned>(tm.tm_mday));
}

} // namespace Pascal
