#ifndef PELLIX_PRODOS_DATETIME_H
#define PELLIX_PRODOS_DATETIME_H

#include <ctime>

namespace ProDOS {

// A ProDOS date word and time word, convertible to and from Unix time. ProDOS stores local
// time to the minute; years 1940 to 2039 fit, anything outside is pinned to those limits.
class DateTime {
public:
    DateTime();
    explicit DateTime(time_t t);
    DateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute);
    DateTime(unsigned date, unsigned time);

    unsigned date() const { return _date; }
    unsigned time() const { return _time; }

    unsigned year() const;
    unsigned month() const { return (_date >> 5) & 0x0F; }
    unsigned day() const { return _date & 0x1F; }
    unsigned hour() const { return (_time >> 8) & 0x1F; }
    unsigned minute() const { return _time & 0x3F; }

    // 0 when the date word is 0 (no date stored).
    time_t toUnix() const;
    operator long() const { return static_cast<long>(toUnix()); }

private:
    void init(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute);
    void init(time_t t);

    unsigned _date;
    unsigned _time;
};

} // namespace ProDOS

#endif
