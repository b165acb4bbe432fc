#ifndef PELLIX_PASCAL_DATE_H
#define PELLIX_PASCAL_DATE_H

#include <cstdint>

namespace Pascal {

// The 16-bit packed date of the Pascal directory: month in bits 0-3, day in 4-8, the year's
// two digits in 9-15. A month or day of 0 means "no date".
class Date {
public:
    Date() : _year(0), _month(0), _day(0) {}
    explicit Date(unsigned packed)
        : _year((packed >> 9) & 0x7F), _month(packed & 0x0F), _day((packed >> 4) & 0x1F) {}
    Date(unsigned year, unsigned month, unsigned day) : _year(year), _month(month), _day(day) {}

    unsigned year() const { return _year; }
    unsigned month() const { return _month; }
    unsigned day() const { return _day; }

    // Packs the fields as they stand; they are expected to be in range.
    operator uint16_t() const { return static_cast<uint16_t>(_year << 9 | _day << 4 | _month); }
    // Noon, local time, of the date as a Unix time; -1 for no date.
    operator long() const;

    static Date Today();
    // The local day of a Unix time (the year kept as its last two digits).
    static Date FromTime(long time);

private:
    unsigned _year;
    unsigned _month;
    unsigned _day;
};

} // namespace Pascal

#endif
