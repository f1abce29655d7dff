// The queue view over a real queue and engine moving files from the in-memory server: rows and
// columns for each item state, the tab titles, the status line, the monitor, and the context
// menus driven as a user does (select rows, right-click, pick an entry).
#include <algorithm>
#include <set>

#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabBar>
#include <QTreeView>

#include "engine/zuvex_engine.h"
#include "gui/dialogs/gui_support.h"
#include "queue/queue_manager.h"
#include "queue_view/queue_view.h"
#include "unit/engine/engine_harness.h"
#include "widgets/formatting.h"
#include "widgets/roles.h"
#include "widgets/segment_progress_delegate.h"
#include "widgets/speed_graph.h"

namespace zuvex::testing_support {
namespace {

using gui_testing::wait_until;
using namespace std::chrono_literals;

// The values are the tab indexes, so PENDING is 0 and MONITOR is 3. They go straight to tabText(),
// tabRect() and the comparison with currentIndex(), so their order must stay that of the view's
// tabs.
enum Tab { PENDING, FAILED, SUCCESS, MONITOR };

// Fixture that puts a real QueueManager and QueueView on top of the harness's engine. The lists
// are brought up to date by explicit calls to tick(), so a test decides when the view looks at the
// queue and can let things happen between two looks.
class QueueViewTest : public EngineHarness {
protected:
    // The base goes first because the queue and the view are built on its engine. Retries are set
    // to 0 before anything is queued, so that a download of an absent file reaches the failed list
    // without further attempts.
    void SetUp() override {
        EngineHarness::SetUp();
        settings([](Settings& s) { s.retries = 0; });
        queue = std::make_unique<QueueManager>(*engine, [](std::string_view, std::string_view) {});
        view = std::make_unique<QueueView>(*queue, *engine);
        view->resize(1200, 400);
        // Shown for real: the tests click at positions taken from visualRect(), tabRect() and
        // actionGeometry(), and those need a laid-out widget.
        view->show();
        pending = view->findChild<QTreeView*>(QStringLiteral("pendingList"));
        failed = view->findChild<QTreeView*>(QStringLiteral("failedList"));
        success = view->findChild<QTreeView*>(QStringLiteral("successList"));
        // A fatal failure in SetUp() keeps the test body from running, so the tests use the three
        // pointers without checking them.
        ASSERT_TRUE(pending && failed && success);
    }
    void TearDown() override {
        gate.open();
        // Teardown runs in the reverse order of construction: the view was given the queue and the
        // engine, and the queue was given the engine, so each goes before what it was built on.
        view.reset();
        queue.reset();
        EngineHarness::TearDown();
    }

    // Ticks as the main window's timer does until `done` holds.
    bool tick_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return wait_until(
            [&] {
                // The tick comes before the test of the condition, so `done` reads models that
                // have just been refreshed.
                view->tick();
                return done();
            },
            limit);
    }

    // Puts the file on the server before queueing it, so that an item started at once finds it.
    // The byte count also seeds the content: adding the same name and size again writes the same
    // bytes. With `start` false the item stays waiting, which gives a test a state that does not
    // move.
    ItemPtr add_download(const std::string& name, std::size_t bytes, bool start = true,
                         std::optional<ConflictAction> conflict = {}) {
        server->put_file("/home/tuser/" + name, pattern_bytes(bytes, static_cast<unsigned>(bytes)));
        TransferRequest request = download(name, conflict);
        // The size is set by hand since download() gets only a name. A waiting item's size column
        // and the status total depend on it: an item of 1000 bytes reads "1000 o" before any
        // transfer.
        request.size = static_cast<std::int64_t>(bytes);
        auto item = std::make_shared<QueueItem>(request);
        queue->add({item}, start);
        return item;
    }
    // Nothing is put on the server, so the transfer fails. A test can still supply the file later
    // to make a retry succeed.
    ItemPtr add_missing_download(const std::string& name) {
        auto item = std::make_shared<QueueItem>(download(name));
        queue->add({item});
        return item;
    }

    static int rows(QTreeView* list) { return list->model()->rowCount(); }
    // Reads the model and not the screen, so it works for a list on a hidden tab too. A cell
    // without data gives an empty string, which is what the tests for blank columns compare with.
    static QString text(QTreeView* list, int row, int column, int role = Qt::DisplayRole) {
        return list->model()->index(row, column).data(role).toString();
    }
    // Keeps the variant, for cells whose type matters: ids, colours, icons and ProgressCell.
    static QVariant value(QTreeView* list, int row, int column, int role) {
        return list->model()->index(row, column).data(role);
    }

    // Call this before clicking in a list, since only the current tab's list is on screen. A
    // failed assertion here leaves this helper but not the calling test.
    void show_tab(Tab tab) {
        QTabBar* bar = view->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
        ASSERT_EQ(view->currentIndex(), tab);
    }
    // The point is in viewport coordinates, which is why the mouse events below go to viewport()
    // and not to the list itself.
    static QPoint row_centre(QTreeView* list, int row) {
        return list->visualRect(list->model()->index(row, 0)).center();
    }
    // The lists use extended selection: a plain click replaces the selection, and one with
    // ControlModifier adds the row to it.
    static void click_row(QTreeView* list, int row, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, row_centre(list, row));
    }
    // A right-click where a user would: the press (which keeps a selection it lands in) and then
    // the context-menu event the window system sends. Returns the menu that opened.
    static QMenu* right_click(QTreeView* list, QPoint at) {
        // On an unselected row the press selects it, and on blank space it clears the selection.
        // The tests use both to get an entry enabled or greyed out.
        QTest::mousePress(list->viewport(), Qt::RightButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, at);
        // QTest's mouse calls do not produce a context-menu event, so it is built here with both
        // the local and the global position.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        QMenu* menu = nullptr;
        wait_until([&] {
            // A menu closed earlier may still be a child of the list, so visibility tells the open
            // one apart. The result is null if none shows up in time.
            for (QMenu* candidate : list->findChildren<QMenu*>())
                if (candidate->isVisible()) menu = candidate;
            return menu != nullptr;
        });
        return menu;
    }
    // A missing label is recorded with ADD_FAILURE because the fatal assertions cannot be used in
    // a function that returns a value. choose() then turns the null into a fatal failure of its
    // own.
    static QAction* entry(QMenu* menu, const QString& label) {
        for (QAction* action : menu->actions())
            if (action->text() == label) return action;
        ADD_FAILURE() << "no entry " << label.toStdString();
        return nullptr;
    }
    // Separators become "|", so one comparison checks the entries, their order and their grouping.
    static QStringList labels(QMenu* menu) {
        QStringList found;
        for (QAction* action : menu->actions()) found << (action->isSeparator() ? QStringLiteral("|") : action->text());
        return found;
    }
    static void choose(QMenu* menu, const QString& label) {
        QAction* action = entry(menu, label);
        ASSERT_NE(action, nullptr);
        // A click on a greyed entry does nothing, and the test would then fail later at some
        // unrelated check. Asserting here names the entry at once.
        ASSERT_TRUE(action->isEnabled()) << label.toStdString();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    }

    // Turns seconds since the epoch, with their fraction, into local wall-clock time: in UTC,
    // 3661.5 becomes 3661500 ms and reads "01:01:01".
    static QString local_time(double seconds) {
        return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000)).toString(QStringLiteral("HH:mm:ss"));
    }
    static QString header(QTreeView* list, int column) {
        return list->model()->headerData(column, Qt::Horizontal).toString();
    }

    Gate gate;
    std::unique_ptr<QueueManager> queue;
    std::unique_ptr<QueueView> view;
    // The three lists belong to the view and dangle once it is reset.
    QTreeView* pending = nullptr;
    QTreeView* failed = nullptr;
    QTreeView* success = nullptr;
};

TEST_F(QueueViewTest, ThreeListsAndTheMonitorWithTheirTitlesColumnsAndWidths) {
    ASSERT_EQ(view->count(), 4);
    view->tick();
    EXPECT_EQ(view->tabText(PENDING), QStringLiteral("Fichiers en file d'attente (0)"));
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (0)"));
    EXPECT_EQ(view->tabText(SUCCESS), QStringLiteral("Transferts réussis (0)"));
    EXPECT_EQ(view->tabText(MONITOR), QStringLiteral("⚡ Moniteur Zuvex"));

    // `widths` may be shorter than `headers`: the success list has 8 columns but 7 widths, so the
    // width of its last one is not checked.
    const struct {
        QTreeView* list;
        QStringList headers;
        std::vector<int> widths;
    } lists[] = {
        {pending,
         {"Serveur / Fichier local", "Direction", "Fichier distant", "Taille", "Progression", "Vitesse", "Restant",
          "Connexions", "Mode"},
         {260, 70, 230, 80, 180, 90, 70, 80, 90}},
        {failed, {"Fichier local", "Direction", "Fichier distant", "Taille", "Heure", "Raison"}, {260, 70, 230, 80, 130, 80}},
        {success,
         {"Fichier local", "Direction", "Fichier distant", "Taille", "Heure", "Durée", "Vitesse moyenne", "Mode"},
         {260, 70, 230, 80, 130, 80, 100}},
    };
    for (const auto& expected : lists) {
        QTreeView* list = expected.list;
        // The same checks run for three lists, so the trace says which one failed.
        SCOPED_TRACE(list->objectName().toStdString());
        ASSERT_EQ(list->model()->columnCount(), expected.headers.size());
        for (int column = 0; column < expected.headers.size(); ++column) {
            EXPECT_EQ(header(list, column), expected.headers[column]);
        }
        // The last column takes the rest of the width.
        for (std::size_t column = 0; column < expected.widths.size(); ++column) {
            const int width = list->header()->sectionSize(static_cast<int>(column));
            // For the pending list, column 8 is the last of 9 and need only be at least 90 wide.
            // For the success list, column 6 is not the last of 8, so it must be exactly 100.
            if (static_cast<int>(column) + 1 < expected.headers.size()) EXPECT_EQ(width, expected.widths[column]) << column;
            else EXPECT_GE(width, expected.widths[column]) << column;
        }
        EXPECT_FALSE(list->rootIsDecorated());
        EXPECT_TRUE(list->alternatingRowColors());
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        EXPECT_EQ(list->contextMenuPolicy(), Qt::CustomContextMenu);
        EXPECT_TRUE(list->uniformRowHeights());
        // Without sorting, rows keep the order in which they were added, and the tests can address
        // them by number.
        EXPECT_FALSE(list->isSortingEnabled());
    }
    EXPECT_NE(view->findChild<SpeedGraph*>(QStringLiteral("speedGraph")), nullptr);
}

TEST_F(QueueViewTest, QueuedItemsShowPathsArrowsSizesAndWait) {
    // The space, "#" and "%" would change if a path went through URL encoding or decoding. Both
    // path columns must show them as they are.
    const ItemPtr down = add_download("a b#%.bin", 1000, false);
    write_local(root / "local" / "u.bin", pattern_bytes(2048));
    TransferRequest request = upload("u.bin");
    request.size = 2048;  // as the window reads it from the local file
    auto up = std::make_shared<QueueItem>(request);
    queue->add({up}, false);
    // The spy has to exist before the tick, as it records only what is emitted after its creation.
    QSignalSpy status(view.get(), &QueueView::status_changed);
    view->tick();

    ASSERT_EQ(rows(pending), 2);
    EXPECT_EQ(text(pending, 0, 0), QString::fromStdString((root / "local" / "a b#%.bin").string()));
    EXPECT_EQ(text(pending, 0, 1), QStringLiteral("<<--"));
    EXPECT_EQ(text(pending, 0, 2), QStringLiteral("/home/tuser/a b#%.bin"));
    EXPECT_EQ(text(pending, 0, 3), QStringLiteral("1000 o"));
    for (const int column : {5, 6, 7}) EXPECT_EQ(text(pending, 0, column), QString()) << column;
    EXPECT_EQ(text(pending, 0, 8), QStringLiteral("En attente"));
    // The first column carries the item's id under ROLE_DATA. This ties a row to its item whatever
    // the row number.
    EXPECT_EQ(value(pending, 0, 0, ROLE_DATA).toLongLong(), down->id);
    EXPECT_FALSE(value(pending, 0, 1, Qt::DecorationRole).value<QIcon>().isNull());
    const QVariant progress = value(pending, 0, 4, ROLE_DATA);
    // The type is asserted first because value<ProgressCell>() on another type would quietly give
    // a default cell.
    ASSERT_EQ(progress.metaType(), QMetaType::fromType<ProgressCell>());
    EXPECT_EQ(progress.value<ProgressCell>().size, 1000);
    EXPECT_EQ(progress.value<ProgressCell>().done, 0);

    EXPECT_EQ(text(pending, 1, 1), QStringLiteral("-->>"));
    EXPECT_EQ(text(pending, 1, 2), QStringLiteral("/home/tuser/u.bin"));
    EXPECT_EQ(text(pending, 1, 3), QStringLiteral("2.0 Ko"));
    EXPECT_EQ(value(pending, 1, 0, ROLE_DATA).toLongLong(), up->id);

    EXPECT_EQ(view->tabText(PENDING), QStringLiteral("Fichiers en file d'attente (2)"));
    ASSERT_EQ(status.size(), 1);
    // 1000 + 2048 = 3048 bytes, and 3048 / 1024 = 2.98, shown as 3.0.
    EXPECT_EQ(status[0][0].toString(), QStringLiteral("File d'attente : 2 - 3.0 Ko"));
}

TEST_F(QueueViewTest, ARunningItemShowsSpeedRemainingConnectionsModeAndItsSegmentMap) {
    // Set before the item is added so that its reads are slow from the start. One connection then
    // moves about 640 KiB/s, and 8 MiB would take it some 13 seconds, or about 3 with four
    // connections: long enough to catch the item running.
    faults->read_delay_us = 100'000;  // 64 KiB every 100 ms per connection
    const ItemPtr item = add_download("big.bin", 8 * 1048576);
    // The columns need not fill on the same tick, so the wait asks for all of them together. The
    // row count is tested first and the segment pointer before its size, as neither is there at
    // the start.
    ASSERT_TRUE(tick_until([&] {
        const QVariant cell = value(pending, 0, 4, ROLE_DATA);
        return rows(pending) == 1 && !text(pending, 0, 5).isEmpty() && cell.value<ProgressCell>().segments
            && cell.value<ProgressCell>().segments->size() >= 2 && !text(pending, 0, 6).isEmpty();
    }));
    EXPECT_TRUE(text(pending, 0, 5).endsWith(QStringLiteral("/s")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(text(pending, 0, 6)).hasMatch());
    EXPECT_GE(text(pending, 0, 7).toInt(), 1);
    // The number of connections varies from run to run, so only the prefix is fixed.
    EXPECT_TRUE(text(pending, 0, 8).startsWith(QStringLiteral("Zuvex x"))) << text(pending, 0, 8).toStdString();
    const ProgressCell cell = value(pending, 0, 4, ROLE_DATA).value<ProgressCell>();
    EXPECT_EQ(cell.size, 8 * 1048576);
    EXPECT_TRUE(std::any_of(cell.segments->begin(), cell.segments->end(), [](const SegmentSpan& s) { return s.active; }));
    EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("monitor_conns")) != nullptr);
    // The graph takes a sample of the engine's totals every half second.
    auto* graph = view->findChild<SpeedGraph*>(QStringLiteral("speedGraph"));
    // A single tick may fall between two samples, hence the repeated ticks.
    ASSERT_TRUE(tick_until([&] { return graph->received().back() > 0; }));

    // Cancelled while running: it ends in the failed list with its reason in red.
    show_tab(PENDING);
    // No row is clicked first: the right press itself selects row 0, and that enables the entry.
    choose(right_click(pending, row_centre(pending, 0)), QStringLiteral("Annuler / retirer la sélection"));
    // A running transfer takes a while to stop, so this waits, whereas a waiting item is gone at
    // the next tick.
    ASSERT_TRUE(tick_until([&] { return rows(failed) == 1; }));
    EXPECT_EQ(rows(pending), 0);
    EXPECT_EQ(text(failed, 0, 5), QStringLiteral("Annulé par l'utilisateur (reprise possible)"));
    EXPECT_EQ(value(failed, 0, 5, Qt::ForegroundRole).value<QColor>(), QColor(0xd0, 0x00, 0x00));
    EXPECT_EQ(value(failed, 0, 0, ROLE_DATA).toLongLong(), item->id);
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (1)"));
}

TEST_F(QueueViewTest, DoneAndSkippedItemsGoToTheSuccessList) {
    const ItemPtr done = add_download("d.bin", 3000);
    ASSERT_TRUE(tick_until([&] { return rows(success) == 1; }));
    // The real end time and duration cannot be known in advance, so the expected texts are
    // computed from the item's own snapshot.
    const auto at_end = done->snapshot();
    EXPECT_EQ(text(success, 0, 0), QString::fromStdString((root / "local" / "d.bin").string()));
    EXPECT_EQ(text(success, 0, 1), QStringLiteral("<<--"));
    EXPECT_EQ(text(success, 0, 2), QStringLiteral("/home/tuser/d.bin"));
    EXPECT_EQ(text(success, 0, 3), QStringLiteral("2.9 Ko"));
    EXPECT_EQ(text(success, 0, 4), local_time(at_end->finished));
    EXPECT_EQ(text(success, 0, 5), QString::number(at_end->elapsed, 'f', 1) + QStringLiteral(" s"));
    // The average is size over elapsed time, for example 3000 bytes in 0.5 s gives 6000 bytes per
    // second. A duration of zero counts as speed 0 and avoids the division.
    EXPECT_EQ(text(success, 0, 6), human_speed(at_end->elapsed > 0 ? 3000 / at_end->elapsed : 0.0));
    EXPECT_EQ(text(success, 0, 7), QStringLiteral("Mono-flux"));

    add_download("d.bin", 3000, true, ConflictAction::skip);  // the file is there now
    // An item that ends between the two lists' reads of one tick leaves the pending list a tick later.
    ASSERT_TRUE(tick_until([&] { return rows(success) == 2 && rows(pending) == 0; }));
    // A skipped item counts as a success, with this word in place of the duration and no average
    // speed.
    EXPECT_EQ(text(success, 1, 5), QStringLiteral("Ignoré"));
    EXPECT_EQ(text(success, 1, 6), QString());
    EXPECT_EQ(rows(pending), 0);
    EXPECT_EQ(rows(failed), 0);
    EXPECT_EQ(view->tabText(SUCCESS), QStringLiteral("Transferts réussis (2)"));
}

TEST_F(QueueViewTest, AFailedItemShowsItsReasonInRed) {
    const ItemPtr item = add_missing_download("absent.bin");
    ASSERT_TRUE(tick_until([&] { return rows(failed) == 1; }));
    const QString reason = QString::fromStdString(item->snapshot()->error);
    // Without this check, an empty reason would match an empty cell below and the test would prove
    // nothing.
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(text(failed, 0, 2), QStringLiteral("/home/tuser/absent.bin"));
    EXPECT_EQ(text(failed, 0, 4), local_time(item->snapshot()->finished));
    EXPECT_EQ(text(failed, 0, 5), reason);
    EXPECT_EQ(text(failed, 0, 5, Qt::ToolTipRole), reason);
    EXPECT_EQ(value(failed, 0, 5, Qt::ForegroundRole).value<QColor>(), QColor(0xd0, 0x00, 0x00));
    // Only the reason is coloured: other columns return no foreground at all, which leaves the
    // choice to the view.
    EXPECT_FALSE(value(failed, 0, 2, Qt::ForegroundRole).isValid());
    EXPECT_EQ(rows(success), 0);
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (1)"));
}

// Hundreds of small files end between two ticks: each list takes them in one insertion, and a
// tick where nothing moved tells the views nothing, so that nothing is laid out or painted again.
TEST_F(QueueViewTest, ItemsEndedBetweenTicksArriveInOneInsertionAndAQuietTickAnnouncesNothing) {
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) add_missing_download(name);
    // Plain wait_until() and not tick_until(): the view must not look while the three items end,
    // so that the next tick meets them all at once.
    ASSERT_TRUE(wait_until([&] { return queue->finished_items().size() == 3; }, 20s));
    QSignalSpy inserted(failed->model(), &QAbstractItemModel::rowsInserted);
    view->tick();
    ASSERT_EQ(inserted.count(), 1);
    // The signal's arguments are the parent, the first row and the last row: 0 to 2 is three rows
    // in one insertion.
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 2);
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (3)"));

    // With processing stopped, the item added next stays waiting and nothing can change between
    // the two ticks compared.
    queue->stop_processing();
    add_download("attend.bin", 10, false);
    view->tick();
    // The spies are made after the tick that takes in the new row, so its arrival is not counted.
    QSignalSpy pending_changed(pending->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy failed_inserted(failed->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy success_inserted(success->model(), &QAbstractItemModel::rowsInserted);
    view->tick();
    EXPECT_EQ(pending_changed.count(), 0);
    EXPECT_EQ(failed_inserted.count(), 0);
    EXPECT_EQ(success_inserted.count(), 0);
    EXPECT_EQ(rows(pending), 1);
}

TEST_F(QueueViewTest, AnItemCancelledWhileWaitingLeavesEveryListAndOthersKeepTheirRows) {
    const ItemPtr first = add_download("1.bin", 10, false);
    const ItemPtr second = add_download("2.bin", 20, false);
    const ItemPtr third = add_download("3.bin", 30, false);
    view->tick();
    show_tab(PENDING);

    // Nothing selected: the entry that needs a selection is greyed out.
    QMenu* menu = right_click(pending, QPoint(200, pending->viewport()->height() - 5));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(labels(menu), QStringList({"Traiter la file d'attente", "Arrêter le traitement", "|",
                                         "Annuler / retirer la sélection", "Tout annuler"}));
    EXPECT_FALSE(entry(menu, QStringLiteral("Annuler / retirer la sélection"))->isEnabled());
    // Closed so that the next right_click() finds only its own menu visible.
    menu->close();

    click_row(pending, 1);
    choose(right_click(pending, row_centre(pending, 1)), QStringLiteral("Annuler / retirer la sélection"));
    view->tick();
    ASSERT_EQ(rows(pending), 2);
    // The ids show that the middle row went and that the other two kept their order, which a row
    // count alone would not.
    EXPECT_EQ(value(pending, 0, 0, ROLE_DATA).toLongLong(), first->id);
    EXPECT_EQ(value(pending, 1, 0, ROLE_DATA).toLongLong(), third->id);
    EXPECT_EQ(rows(failed), 0);
    EXPECT_EQ(rows(success), 0);
    EXPECT_EQ(view->tabText(PENDING), QStringLiteral("Fichiers en file d'attente (2)"));

    choose(right_click(pending, row_centre(pending, 0)), QStringLiteral("Tout annuler"));
    view->tick();
    EXPECT_EQ(rows(pending), 0);
    EXPECT_FALSE(queue->processing.load());
}

TEST_F(QueueViewTest, TheMenuStartsAndStopsProcessing) {
    add_download("p.bin", 100, false);
    view->tick();
    show_tab(PENDING);
    choose(right_click(pending, row_centre(pending, 0)), QStringLiteral("Traiter la file d'attente"));
    EXPECT_TRUE(queue->processing.load());
    ASSERT_TRUE(tick_until([&] { return rows(success) == 1; }));

    add_download("q.bin", 100, true);
    // The view has not ticked since q.bin was added, so there may be no row to aim at. A fixed
    // point will do, because this entry needs no selection.
    choose(right_click(pending, QPoint(100, 100)), QStringLiteral("Arrêter le traitement"));
    EXPECT_FALSE(queue->processing.load());
}

TEST_F(QueueViewTest, RetryingTwoFailedRowsAtOnceShowsEachOnceAndMissesNoLaterItem) {
    const ItemPtr a = add_missing_download("ra.bin");
    const ItemPtr b = add_missing_download("rb.bin");
    ASSERT_TRUE(tick_until([&] { return rows(failed) == 2; }));
    // The files appear only after both downloads have failed, so the retry can succeed where the
    // first attempt could not.
    server->put_file("/home/tuser/ra.bin", pattern_bytes(500, 1));
    server->put_file("/home/tuser/rb.bin", pattern_bytes(600, 2));

    show_tab(FAILED);
    click_row(failed, 0);
    click_row(failed, 1, Qt::ControlModifier);
    // The press lands inside the selection and keeps both rows, so the retry applies to the two at
    // once.
    QMenu* menu = right_click(failed, row_centre(failed, 1));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(labels(menu), QStringList({"Réessayer / reprendre", "Retirer la sélection", "Tout effacer"}));
    choose(menu, QStringLiteral("Réessayer / reprendre"));
    // Checked without a tick: the retry itself takes the rows out and updates the title.
    EXPECT_EQ(rows(failed), 0);
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (0)"));

    const ItemPtr later = add_download("later.bin", 700);
    ASSERT_TRUE(tick_until([&] { return rows(success) == 3 && rows(pending) == 0; }));
    // Extra ticks give an item that is wrongly read twice the chance to show up as another row.
    for (int i = 0; i < 5; ++i) view->tick();
    std::set<qlonglong> ids;
    for (int row = 0; row < rows(success); ++row) ids.insert(value(success, row, 0, ROLE_DATA).toLongLong());
    // A set is used because the three transfers can end in any order. It would also hide a
    // duplicate, so the row count is checked again below.
    EXPECT_EQ(ids, (std::set<qlonglong>{a->id, b->id, later->id}));
    EXPECT_EQ(rows(success), 3);
    EXPECT_EQ(rows(failed), 0);
}

TEST_F(QueueViewTest, RemovingAndClearingRowsTouchOnlyTheView) {
    add_missing_download("x1.bin");
    add_missing_download("x2.bin");
    ASSERT_TRUE(tick_until([&] { return rows(failed) == 2; }));
    show_tab(FAILED);

    QMenu* menu = right_click(failed, QPoint(100, failed->viewport()->height() - 5));
    EXPECT_FALSE(entry(menu, QStringLiteral("Réessayer / reprendre"))->isEnabled());
    menu->close();

    // The two downloads may fail in either order, so the text of the row that stays is read and
    // not assumed.
    const QString kept = text(failed, 1, 2);
    click_row(failed, 0);
    choose(right_click(failed, row_centre(failed, 0)), QStringLiteral("Retirer la sélection"));
    ASSERT_EQ(rows(failed), 1);
    EXPECT_EQ(text(failed, 0, 2), kept);
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (1)"));

    choose(right_click(failed, row_centre(failed, 0)), QStringLiteral("Tout effacer"));
    EXPECT_EQ(rows(failed), 0);
    EXPECT_EQ(view->tabText(FAILED), QStringLiteral("Transferts échoués (0)"));
    // The queue still holds both finished items: removing and clearing change only what the view
    // lists.
    EXPECT_EQ(queue->finished_items().size(), 2u);

    add_missing_download("x3.bin");
    // x3.bin must come alone. The two cleared items are still in the queue's finished list, and
    // neither this wait nor the ticks below may bring them back.
    ASSERT_TRUE(tick_until([&] { return rows(failed) == 1; }));
    EXPECT_EQ(text(failed, 0, 2), QStringLiteral("/home/tuser/x3.bin"));
    for (int i = 0; i < 3; ++i) view->tick();
    EXPECT_EQ(rows(failed), 1);
}

TEST_F(QueueViewTest, AnEmptyQueueSummaryAndTheMonitorAtRest) {
    QSignalSpy status(view.get(), &QueueView::status_changed);
    const Rates rates = view->tick();
    EXPECT_EQ(rates.down, 0.0);
    EXPECT_EQ(rates.up, 0.0);
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status[0][0].toString(), QStringLiteral("File d'attente : 0 - 0 o"));
    // A missing label is reported and read as an empty string, so the remaining checks still run.
    const auto monitor = [&](const char* name) {
        auto* label = view->findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_NE(label, nullptr) << name;
        return label ? label->text() : QString();
    };
    EXPECT_EQ(monitor("monitor_conns"), QStringLiteral("0"));
    EXPECT_EQ(monitor("monitor_down"), QStringLiteral("0 o/s"));
    EXPECT_EQ(monitor("monitor_up"), QStringLiteral("0 o/s"));
    EXPECT_EQ(monitor("monitor_tdown"), QStringLiteral("0 o"));
    EXPECT_EQ(monitor("monitor_tup"), QStringLiteral("0 o"));
    EXPECT_EQ(monitor("monitor_caps"), QStringLiteral("aucune"));
    EXPECT_TRUE(view->findChild<QLabel*>(QStringLiteral("monitor_caps"))
                    ->textInteractionFlags()
                    .testFlag(Qt::TextSelectableByMouse));

    // Learned limits read "host:port = cap".
    engine->learn_cap(site(), 3);
    view->tick();
    const std::string key = site().key();
    // The label shows what follows the last "@" of the key. With no "@", rfind() gives npos, npos
    // + 1 wraps to 0 and the whole key is used.
    EXPECT_EQ(monitor("monitor_caps"), QString::fromStdString(key.substr(key.rfind('@') + 1)) + QStringLiteral(" = 3"));

    // A transfer's bytes reach the totals.
    add_download("t.bin", 5000);
    ASSERT_TRUE(tick_until([&] { return rows(success) == 1; }));
    // The expected text comes from the engine's own counter and not from 5000. The next check then
    // rules out that both stayed at zero.
    EXPECT_EQ(monitor("monitor_tdown"), human_size(static_cast<double>(engine->stats.down_bytes())));
    EXPECT_NE(monitor("monitor_tdown"), QStringLiteral("0 o"));
}

// A size of zero must not lead to a remaining time worked out from nothing. The item still counts
// as 1 in the status line while it adds 0 bytes.
TEST_F(QueueViewTest, AnItemOfSizeZeroShowsNoRemainingTimeAndCountsNoBytes) {
    add_download("empty.bin", 0, false);
    QSignalSpy status(view.get(), &QueueView::status_changed);
    view->tick();
    ASSERT_EQ(rows(pending), 1);
    EXPECT_EQ(text(pending, 0, 3), QStringLiteral("0 o"));
    EXPECT_EQ(text(pending, 0, 6), QString());
    EXPECT_EQ(status.last()[0].toString(), QStringLiteral("File d'attente : 1 - 0 o"));
}

}  // namespace
}  // namespace zuvex::testing_support
