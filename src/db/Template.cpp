#include <QString>

#include "db/Records.h"

namespace pv {

void BuildTemplate(DayRecord& tmpl, std::int32_t beginHour, std::int32_t endHour,
                   std::int32_t step) {
    tmpl.Version = kTemplateVersion;
    tmpl.Title.clear();
    for (auto& s : tmpl.SlotTimes) s.clear();
    for (auto& s : tmpl.SlotTexts) s.clear();
    for (auto& s : tmpl.List1) s.clear();
    for (auto& s : tmpl.List2) s.clear();
    tmpl.Memo[0] = tmpl.Memo[256] = tmpl.Memo[512] = tmpl.Memo[768] = 0;

    // 64-bit so that settings near the int32 limits cannot overflow the hour sum.
    std::int64_t hour = beginHour;
    for (std::size_t i = 0; i <= 34; ++i) {
        QString label = QString::number(hour) + ".00";
        if (label.size() < 5) label.prepend(' ');
        tmpl.SlotTimes[2 * i].assign(label);  // assign cuts to the field's 5 characters
        if (hour >= endHour) break;
        hour += static_cast<std::int64_t>(step) + 1;
    }
}

}  // namespace pv
