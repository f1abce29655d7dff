// The speed graph: 120 samples per series, a scale that follows the largest rate in view, and a
// caption that tells the period the samples cover.
#include <gtest/gtest.h>

#include <QImage>

#include "widgets/speed_graph.h"

namespace zuvex {
namespace {

constexpr double MIB = 1048576;

bool is_green(QColor c) { return c.green() > c.red() + 60 && c.green() > c.blue() + 30; }

TEST(SpeedGraph, KeepsTheLast120SamplesOfEachSeries) {
    SpeedGraph graph;
    EXPECT_EQ(graph.received().size(), 120u);
    EXPECT_EQ(graph.received().front(), 0.0);
    for (int i = 1; i <= 130; ++i) graph.push(i, 2.0 * i);
    ASSERT_EQ(graph.received().size(), 120u);
    ASSERT_EQ(graph.sent().size(), 120u);
    EXPECT_EQ(graph.received().front(), 11.0);
    EXPECT_EQ(graph.received().back(), 130.0);
    EXPECT_EQ(graph.sent().back(), 260.0);
}

TEST(SpeedGraph, ScaleIsAtLeast100KoAndFollowsASpikeUntilItLeavesTheWindow) {
    SpeedGraph graph;
    graph.push(50000, 20000);
    EXPECT_EQ(graph.scale_max(), 102400.0);
    graph.push(0, 10 * MIB);
    EXPECT_EQ(graph.scale_max(), 10 * MIB);
    for (int i = 0; i < 119; ++i) graph.push(1000, 0);
    EXPECT_EQ(graph.scale_max(), 10 * MIB);  // the spike is the oldest sample still in view
    graph.push(1000, 0);
    EXPECT_EQ(graph.scale_max(), 102400.0);
}

TEST(SpeedGraph, CaptionNamesTheMinuteThatTheSamplesCover) {
    EXPECT_EQ(SpeedGraph::SAMPLES * SpeedGraph::SAMPLE_SECONDS, 60.0);
    EXPECT_EQ(SpeedGraph::caption(), QStringLiteral("60 dernières secondes"));
}

// The receive curve of the newest sample reaches the top of the plot when it is the maximum,
// and lies along the bottom while nothing moves.
TEST(SpeedGraph, TheCurveRisesToTheTopOfThePlotForTheLargestRate) {
    SpeedGraph graph;
    graph.resize(400, 200);
    const QImage idle = graph.grab().toImage();
    // Plot: x 46..392, y 8..180. The right end of the plot, just below its top.
    EXPECT_FALSE(is_green(idle.pixelColor(389, 12)));
    EXPECT_EQ(idle.pixelColor(200, 100), QColor(0x14, 0x17, 0x1c));  // background between grid lines

    graph.push(5 * MIB, 0);
    const QImage busy = graph.grab().toImage();
    bool curve_near_top = false;
    for (int x = 385; x < 395; ++x) {
        for (int y = 6; y < 16; ++y) curve_near_top = curve_near_top || is_green(busy.pixelColor(x, y));
    }
    EXPECT_TRUE(curve_near_top);
    EXPECT_EQ(busy.pixelColor(100, 100), QColor(0x14, 0x17, 0x1c));  // older samples are zero
}

}  // namespace
}  // namespace zuvex
