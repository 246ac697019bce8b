#pragma once
// Pattern expansion: the %-specifiers of a pattern replaced by parts of a date, a time of day or an
// instant. One reader serves the three Format operations; each brings the specifiers it knows.
//
// The reader walks the pattern byte by byte (for UTF-8 text that is the same as walking it by
// character, since '%', '#' and every specifier letter are ASCII):
//   - a byte other than '%' is copied;
//   - "%c" appends the expansion of specifier c, or c itself when the operation does not know it
//     ("%%" gives "%", "%q" gives "q");
//   - "%#c" appends the expansion of the alternate specifier c, or c itself ("%#Y" gives "Y");
//   - a '%' or "%#" at the very end of the pattern appends nothing.
// Specifiers are case-sensitive.
//
// Date specifiers (CCalendarDate::Format, CInstant::Format):
//   %a %A  abbreviated / full day name        %b %B  abbreviated / full month name
//   %d     day of month 01..31     %#d 1..31   %j     day of year 001..366    %#j 1..366
//   %m     month 01..12            %#m 1..12   %U     week of year 00..53     %#U 0..53
//   %w     day of week 1 (Sunday) .. 7         %y     |year| mod 100, 00..99  %#y 0..99
//   %Y     year, all digits, '-' before negative years
//   %x     short locale date       %#x long locale date (nothing for years outside 0..65535)
// Time specifiers (CTimeOfDay::Format, CInstant::Format):
//   %H     hour 00..23             %#H 0..23   %M     minute 00..59           %#M 0..59
//   %S     second 00..59           %#S 0..59   %h     GetHour12 00..12        %#h 0..12
//   %P     AM designator for hours 0..12, PM designator from 13:00
//   %x     the locale's time (CTimeOfDay::Format only)
// CInstant::Format: %x is the short date, a blank and the time; %#x the long date, a blank and
// the time. The blank is written also when a side is empty.
// Names, designators and locale formats come from the LCID given; a failed fetch appends nothing.

#include <string>
#include <string_view>
#include <vector>

#include "datetime/calendardate.h"
#include "datetime/timeofday.h"
#include "platform/locale/locale.h"

namespace corvisk {

// The specifiers one Format operation knows.
class IPatternSpecifiers {
 public:
  // Appends the expansion of "%c" (bAlternate false) or "%#c" (bAlternate true) to sResult and
  // returns true; returns false, appending nothing, for a specifier the operation does not know.
  virtual bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const = 0;

 protected:
  ~IPatternSpecifiers() = default;
};

// Expands sPattern with the given specifiers.
std::string ExpandPattern(std::string_view sPattern, const IPatternSpecifiers& specifiers);

// The specifiers in sPattern that CInstant::Format does not know, as written ("%F", "%#Y"), each
// once, in the order of their first appearance. They expand to their letter alone, which is seldom
// what a file name pattern meant. "%%" is the way to write '%' and is not among them.
std::vector<std::string> UnknownSpecifiers(std::string_view sPattern);

// The date specifiers of a valid date; the date is split once, here.
class CDateSpecifiers final : public IPatternSpecifiers {
 public:
  CDateSpecifiers(CCalendarDate date, LCID lcid);
  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override;

 private:
  void AppendLocaleDate(uint32_t dwFlags, std::string& sResult) const;

  CCalendarDate m_date;
  CDateParts m_parts;
  LCID m_lcid;
};

// The time specifiers of a valid time of day.
class CTimeSpecifiers final : public IPatternSpecifiers {
 public:
  CTimeSpecifiers(CTimeOfDay time, LCID lcid) : m_time(time), m_lcid(lcid) {}
  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override;

 private:
  CTimeOfDay m_time;
  LCID m_lcid;
};

// The date and time specifiers of a valid instant's two parts, with the combined "%x" and "%#x".
class CInstantSpecifiers final : public IPatternSpecifiers {
 public:
  CInstantSpecifiers(CCalendarDate date, CTimeOfDay time, LCID lcid) : m_date(date, lcid), m_time(time, lcid) {}
  bool AppendSpecifier(char c, bool bAlternate, std::string& sResult) const override;

 private:
  CDateSpecifiers m_date;
  CTimeSpecifiers m_time;
};

}  // namespace corvisk
