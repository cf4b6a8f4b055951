/*
 * Checks a half-open window of integer times: the start belongs to it, the end does not. A default
 * window runs from OPEN_START to NONE, so both extreme values of long long fall outside it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "data/TimeWindow.h"

TEST(TimeWindow, DefaultIsOpenAndNoneIsTheLargestTime) {
    static_assert(TimeWindow::OPEN_START == std::numeric_limits<long long>::min() + 1);
    static_assert(TimeWindow::NONE == std::numeric_limits<long long>::max());
    constexpr TimeWindow w;
    EXPECT_EQ(w.start, TimeWindow::OPEN_START);
    EXPECT_EQ(w.end, TimeWindow::NONE);
    EXPECT_EQ(TimeWindow(TimeWindow::NONE, TimeWindow::NONE), TimeWindow(TimeWindow::NONE, TimeWindow::NONE));
    EXPECT_NE(TimeWindow(1, 2), TimeWindow(1, 3));
}

TEST(TimeWindow, ContainsItsStartButNotItsEnd) {
    struct Case {
        TimeWindow window;
        long long t;
        bool inside;
    };
    // {10, 10} is empty because its start is also its excluded end, and {NONE, NONE} is empty for
    // the same reason.
    const Case cases[] = {
        {{10, 20}, 10, true},
        {{10, 20}, 19, true},
        {{10, 20}, 20, false},
        {{10, 20}, 9, false},
        {{10, 10}, 10, false},
        {{}, TimeWindow::OPEN_START, true},
        {{}, std::numeric_limits<long long>::min(), false},
        {{}, 0, true},
        {{TimeWindow::NONE, TimeWindow::NONE}, TimeWindow::NONE, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.window.contains(c.t), c.inside) << c.window.start << " " << c.window.end << " " << c.t;
}
