// The progress cell's segment map, pixel by pixel, on a 200 x 40 cell: the frame spans x 3..196,
// the bytes map onto x 4..196 (192 pixels) and the bar's inside onto y 4..36; the percentage sits
// in the middle rows, so the bar is probed above and below it.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>

#include "widgets/roles.h"
#include "widgets/segment_progress_delegate.h"

namespace zuvex {
namespace {

const QColor NOT_YET_MOVED(0xee, 0xf0, 0xf3);
const QColor RANGE_END(0x9a, 0xa1, 0xab);
const QColor DONE_FLAT(0x4c, 0xaf, 0x50);
constexpr int TOP = 7;      // rows above ...
constexpr int BOTTOM = 33;  // ... and below the percentage text

QImage paint(const ProgressCell& cell) {
    QImage image(200, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    paint_progress_cell(painter, image.rect(), QFont(), cell);
    return image;
}

ProgressCell cell(std::int64_t size, std::int64_t done, JobSnapshot spans = {}) {
    return {.size = size, .done = done, .segments = std::make_shared<const JobSnapshot>(std::move(spans))};
}

// x of byte `b` of a file of `size` bytes, rounded down into the pixel that holds it.
int x_of(std::int64_t b, std::int64_t size) {
    return 4 + static_cast<int>(192 * b / size);
}

bool is_green(QColor c) { return c.green() > c.red() + 40 && c.green() > c.blue() + 40; }
bool is_orange(QColor c) { return c.red() > c.green() + 60 && c.green() > c.blue(); }
bool is_close(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(SegmentMap, PercentHasOneDecimalAndIsNotCapped) {
    EXPECT_EQ(progress_percent(cell(1000, 425)), QStringLiteral("42.5 %"));
    EXPECT_EQ(progress_percent(cell(0, 10)), QStringLiteral("0.0 %"));
    EXPECT_EQ(progress_percent(cell(200, 300)), QStringLiteral("150.0 %"));
}

TEST(SegmentMap, SizeZeroShowsOnlyTheFrame) {
    const QImage image = paint(cell(0, 0, {{0, 0, 100, true}}));
    EXPECT_TRUE(is_close(image.pixelColor(20, TOP), NOT_YET_MOVED));
    EXPECT_TRUE(is_close(image.pixelColor(180, TOP), NOT_YET_MOVED));
    EXPECT_EQ(image.pixelColor(1, TOP), QColor(Qt::white));  // outside the frame
}

TEST(SegmentMap, WithoutSegmentsTheDoneFractionIsFlatGreen) {
    const QImage quarter = paint(cell(1000, 250));
    EXPECT_EQ(quarter.pixelColor(20, TOP), DONE_FLAT);
    EXPECT_EQ(quarter.pixelColor(20, BOTTOM), DONE_FLAT);  // flat: the same at top and bottom
    EXPECT_TRUE(is_close(quarter.pixelColor(x_of(250, 1000) + 2, TOP), NOT_YET_MOVED));

    const QImage fresh = paint(cell(1000, 0));
    EXPECT_TRUE(is_close(fresh.pixelColor(20, TOP), NOT_YET_MOVED));
}

TEST(SegmentMap, DoneRangesAreGreenActiveOnesOrangeWithATickWhereTheirRangeEnds) {
    // 1000 bytes: [0, 500) done by an idle range; [500, 1000) active, at 700.
    const QImage image = paint(cell(1000, 700, {{0, 500, 500, false}, {500, 700, 1000, true}}));
    EXPECT_TRUE(is_green(image.pixelColor(30, TOP)));
    EXPECT_TRUE(is_orange(image.pixelColor(x_of(680, 1000), TOP)));
    EXPECT_TRUE(is_close(image.pixelColor(x_of(850, 1000), TOP), NOT_YET_MOVED));
    EXPECT_EQ(image.pixelColor(195, TOP), RANGE_END);  // the active range's end, at the bar's end
    // The fill is a vertical gradient: lighter at the top than at the bottom.
    EXPECT_GT(image.pixelColor(30, TOP).green(), image.pixelColor(30, BOTTOM).green());
}

TEST(SegmentMap, FourConnectionsShowFourOrangeStretchesEachFollowedByItsTick) {
    // Four active ranges of 250 bytes in 1000, each 100 bytes in.
    const QImage image = paint(cell(1000, 400, {{0, 100, 250, true}, {250, 350, 500, true},
                                                {500, 600, 750, true}, {750, 850, 1000, true}}));
    int stretches = 0;
    int ticks = 0;
    bool in_orange = false;
    for (int x = 4; x < 196; ++x) {
        const QColor c = image.pixelColor(x, TOP);
        if (is_orange(c) && !in_orange) ++stretches;
        in_orange = is_orange(c);
        if (c == RANGE_END) ++ticks;
    }
    EXPECT_EQ(stretches, 4);
    EXPECT_EQ(ticks, 4);
    for (const int end : {250, 500, 750}) EXPECT_EQ(image.pixelColor(x_of(end, 1000), BOTTOM), RANGE_END) << end;
}

TEST(SegmentMap, APositionPastTheEndIsDrawnOnlyUpToTheEnd) {
    const QImage image = paint(cell(1000, 900, {{0, 900, 500, false}}));
    EXPECT_TRUE(is_green(image.pixelColor(x_of(450, 1000), TOP)));
    EXPECT_TRUE(is_close(image.pixelColor(x_of(700, 1000), BOTTOM), NOT_YET_MOVED));
}

TEST(SegmentMap, TheDelegatePaintsProgressCellsAndLeavesOtherCellsToTheBase) {
    QStandardItemModel model(1, 2);
    model.setData(model.index(0, 0), QVariant::fromValue(cell(1000, 1000)), ROLE_DATA);
    model.setData(model.index(0, 1), QStringLiteral("texte"), Qt::DisplayRole);
    QTreeView view;
    view.setModel(&model);
    SegmentProgressDelegate delegate;
    view.setItemDelegate(&delegate);
    view.resize(500, 100);
    view.header()->resizeSection(0, 200);
    EXPECT_EQ(delegate.sizeHint({}, model.index(0, 0)), QSize(160, 20));
    view.show();
    const QImage image = view.viewport()->grab().toImage();
    const QRect bar = view.visualRect(model.index(0, 0));
    EXPECT_TRUE(is_green(image.pixelColor(bar.left() + 10, bar.top() + 5)));
    const QRect text = view.visualRect(model.index(0, 1));
    EXPECT_FALSE(is_green(image.pixelColor(text.left() + 10, text.top() + 5)));
}

}  // namespace
}  // namespace zuvex
