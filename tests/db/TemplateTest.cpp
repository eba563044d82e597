/*
 * Builds day templates with pv::BuildTemplate and compares each row with a list of expected
 * labels. The table-driven test first fills the record with junk, so anything the builder leaves
 * uncleared fails; a second test uses numbers near the top of int.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <cstring>
#include <memory>

#include "db/Records.h"

namespace {

struct LabelCase {
    const char* name;
    int begin, end, step;
    QStringList labels;  // rows 0, 2, 4, ...
};
// A failed case is shown by its name.
void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name;
}

class TemplateLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TemplateLabels, WritesLabelsInEvenRowsOnly) {
    const LabelCase& c = GetParam();
    auto tmpl = std::make_unique<pv::DayRecord>();
    std::memset(tmpl.get(), 0x5A, sizeof *tmpl);  // a reused template: old labels must not stay
    pv::BuildTemplate(*tmpl, c.begin, c.end, c.step);

    EXPECT_EQ(tmpl->Version, pv::kTemplateVersion);
    for (int row = 0; row < pv::kScheduleRows; ++row) {
        int label = row / 2;
        // Row 4 expects labels[2]. The size test comes before the index, so even rows past the
        // list expect empty text.
        QString expected = row % 2 == 0 && label < c.labels.size() ? c.labels[label] : QString();
        EXPECT_EQ(tmpl->SlotTimes[row].text(), expected) << "row " << row;
        EXPECT_EQ(tmpl->SlotTexts[row].length(), 0u) << "row " << row;
    }
    EXPECT_EQ(tmpl->Title.length(), 0u);
    for (int k = 0; k < pv::kListEntries; ++k) {
        EXPECT_EQ(tmpl->List1[k].length(), 0u);
        EXPECT_EQ(tmpl->List2[k].length(), 0u);
    }
    EXPECT_EQ(tmpl->Memo[0] | tmpl->Memo[256] | tmpl->Memo[512] | tmpl->Memo[768], 0);
}

QStringList Hours(int from, int to, int every) {
    QStringList out;
    // The end is included: Hours(9, 21, 2) runs from " 9.00" and "11.00" to "21.00".
    for (int h = from; h <= to; h += every) out << (h < 10 ? " " : "") + QString::number(h) + ".00";
    return out;
}

// Step 0 moves one hour and step 1 moves two, so from 9 the last label is 21, past the end of 20.
// An end at or before the start still gives one label.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateLabels,
    ::testing::Values(LabelCase{"DefaultHours", 9, 20, 0, Hours(9, 20, 1)},
                      LabelCase{"StepOnePassesTheEnd", 9, 20, 1, Hours(9, 21, 2)},
                      LabelCase{"BeginAtEnd", 12, 12, 0, {"12.00"}},
                      LabelCase{"BeginAfterEnd", 15, 8, 0, {"15.00"}},
                      LabelCase{"StopsAtTheRowLimit", 0, 60, 0, Hours(0, 34, 1)},
                      LabelCase{"LongLabelCutToFive", 123456, 0, 0, {"12345"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TemplateLabels, HugeStepDoesNotOverflow) {
    auto tmpl = std::make_unique<pv::DayRecord>();
    // Start plus step does not fit in an int, nor does step plus 1. A second label is still
    // expected, in row 2, and then none.
    pv::BuildTemplate(*tmpl, 2147483600, 2147483647, 2147483647);
    EXPECT_EQ(tmpl->SlotTimes[0].text(), "21474");
    EXPECT_EQ(tmpl->SlotTimes[2].length(), 5u);
    EXPECT_EQ(tmpl->SlotTimes[4].length(), 0u);
}

}  // namespace
