// The shared widgets: the application icon; the order of file rows; the list model's roles; drag payloads; drops on lists and trees.
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <QFileSystemModel>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "gui/support/gui_support.h"
#include "widgets/drag_payload.h"
#include "widgets/drop_trees.h"
#include "widgets/file_list.h"
#include "widgets/formatting.h"
#include "widgets/app_icon.h"
#include "widgets/natural_order.h"
#include "widgets/roles.h"

using namespace zuvex;
using guitest::drop_on;

namespace {

// The checks run at two levels: the row order, sort keys and payload format are compared by value,
// while the lists and trees are shown in real windows and driven by mouse and drop events. Small
// builders make the rows and the drag data, and the drop tests read what a widget emitted from a
// signal spy. Each test builds its own objects, so the one state they share is the process time
// zone, set before the first of them runs. Tests with a "_data" partner run once for each row of
// that partner's table.
const QStringList REMOTE_HEADERS = {"Nom de fichier", "Taille", "Type de fichier", "Dernière modification", "Droits",
                                    "Propriétaire/Groupe"};

// An `mtime` of 0 means no time is given: the field is then left as `FileRow` sets it up, which is
// how the tests get a file without a date.
FileRow file(const QString& name, std::int64_t size = 0, double mtime = 0, const QString& type = {}) {
    FileRow row;
    row.kind = RowKind::File;
    row.name = name;
    row.size = size;
    if (mtime != 0) row.mtime = mtime;
    row.type = type;
    return make_entry_row(row);
}

// Works like `file` for the time, but the type text is the same for every folder, so folders tie
// when sorted by type.
FileRow folder(const QString& name, double mtime = 0) {
    FileRow row;
    row.kind = RowKind::Folder;
    row.name = name;
    if (mtime != 0) row.mtime = mtime;
    row.type = QStringLiteral("Dossier de fichiers");
    return make_entry_row(row);
}

QStringList names_of(const std::vector<FileRow>& rows) {
    QStringList names;
    for (const FileRow& row : rows) names << row.name;
    return names;
}

// Reads the first column of the model from top to bottom, so the result is the order after the
// list's own sorting and not the order in which the rows were passed in.
QStringList shown_names(const FileList& list) {
    QStringList names;
    for (int r = 0; r < list.file_model().rowCount(); ++r) names << list.file_model().index(r, 0).data().toString();
    return names;
}

// The object has no parent, so the caller owns it; the tests put it in a `unique_ptr`. The bytes
// come from `encode_payload`, the same form a real drag carries.
QMimeData* payload_mime(const QString& kind, const QStringList& names) {
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(ITEMS_MIME), encode_payload({kind, names}));
    return mime;
}

}  // namespace

// Qt Test finds the private slots through the meta-object and calls them in the order of
// declaration, so a new test needs only a new slot. A slot whose name ends in "_data" is not a
// test but fills the table for the slot of the same name.
class WidgetsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot once, before the first test. `tzset` has to follow the change of the
    // environment, since it is what makes the C library read TZ again.
    void initTestCase() {
        // fmt_time shows local time: pin the zone so the expected texts hold anywhere.
        qputenv("TZ", "Europe/Paris");
        ::tzset();
    }

    // ---- application icon ----

    void app_icon_has_seven_sizes_and_the_bolt() {
        const QIcon icon = make_app_icon();
        const QList<QSize> sizes = icon.availableSizes();
        // The exact count together with the seven distinct sizes looked up below rules out any
        // further size.
        QCOMPARE(sizes.size(), 7);
        for (const int side : {16, 24, 32, 48, 64, 128, 256}) QVERIFY(sizes.contains(QSize(side, side)));
        const QImage image = icon.pixmap(64, 64).toImage();
        QCOMPARE(image.size(), QSize(64, 64));
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);                   // outside the rounded tile
        QCOMPARE(QColor(image.pixel(32, 32)), QColor(Qt::white));  // inside the bolt
        // The two tile samples share x = 10 and differ in height, so they check the shading from
        // top to bottom: green lies between 101 and 129 at y = 4 and below 70 at y = 58. Ranges
        // leave room for small rendering differences.
        const QColor top = image.pixel(10, 4);                     // tile near its top edge
        QVERIFY2(top.red() > 240 && top.green() > 100 && top.green() < 130, qPrintable(top.name()));
        const QColor bottom = image.pixel(10, 58);
        QVERIFY2(bottom.red() > 210 && bottom.green() < 70, qPrintable(bottom.name()));
    }

    // ---- natural order and the rules of row order ----

    void natural_key_orders_numbers_by_value() {
        // The list is already in the expected order. It covers a prefix before its longer names, a
        // leading zero as tie-break (a01 before a1, both worth 1), values rather than digits (a2
        // before a10), and capitals mixed in (A11 between a10 and a100).
        const QStringList sorted = {"a", "a.txt", "a0", "a01", "a1", "a2", "a10", "A11", "a100", "ab", "b", "é"};
        // Comparing neighbours is enough, because the order is transitive. The test is strict, so
        // two equal keys fail as well.
        for (qsizetype i = 0; i + 1 < sorted.size(); ++i) {
            QVERIFY2(natural_key(sorted[i]) < natural_key(sorted[i + 1]),
                     qPrintable(sorted[i] + " < " + sorted[i + 1]));
        }
        // Names that differ only in case have equal keys, so the key alone does not decide which
        // of them comes first.
        QCOMPARE(natural_key(u"File"), natural_key(u"file"));
        // Runs longer than a length byte still order by value.
        QVERIFY(natural_key(QString(300, '9')) < natural_key(QStringLiteral("1") + QString(300, '0')));
    }

    // Column and order travel through the table as plain ints, and the test casts the order back
    // to `Qt::SortOrder`. In each expected list ".." comes first, then the two folders, then the
    // files, whatever the direction.
    void rows_sort_folders_first_in_either_direction_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        // Listing order: file10, Docs, ..(first), file2, a.bin, zeta, img1
        QTest::newRow("name ascending") << int(COLUMN_NAME) << int(Qt::AscendingOrder)
                                        << QStringList{"..", "Docs", "zeta", "a.bin", "file2", "file10", "img1"};
        // The direction applies inside each group: zeta now precedes Docs, but both stay above the
        // files.
        QTest::newRow("name descending") << int(COLUMN_NAME) << int(Qt::DescendingOrder)
                                         << QStringList{"..", "zeta", "Docs", "img1", "file10", "file2", "a.bin"};
        // Folders keep their listing order (equal size keys); files from largest to smallest.
        QTest::newRow("size descending") << int(COLUMN_SIZE) << int(Qt::DescendingOrder)
                                         << QStringList{"..", "Docs", "zeta", "img1", "file2", "a.bin", "file10"};
        // The file sizes are 5, 600, 700 and 900 bytes, which gives file10, a.bin, file2, img1.
        // The folders do not swap when the direction does.
        QTest::newRow("size ascending") << int(COLUMN_SIZE) << int(Qt::AscendingOrder)
                                        << QStringList{"..", "Docs", "zeta", "file10", "a.bin", "file2", "img1"};
        // zeta has no time and counts as 0, so it precedes Docs at 200. The files follow at 250,
        // 300, 400 and 500; img1 at 250 shows that a file never moves in among the folders.
        QTest::newRow("time ascending, no time sorts as 0") << int(COLUMN_MODIFIED) << int(Qt::AscendingOrder)
                                        << QStringList{"..", "zeta", "Docs", "img1", "file10", "file2", "a.bin"};
        // file10 and file2 share the type "Fichier" and keep their listing order. img1 has
        // "fichier a" with a small f: lower-cased, it comes before "fichier bin", whereas a
        // comparison by character code would put it after "Fichier BIN".
        QTest::newRow("type by lower-cased text") << int(COLUMN_TYPE) << int(Qt::AscendingOrder)
                                        << QStringList{"..", "Docs", "zeta", "file10", "file2", "img1", "a.bin"};
    }
    void rows_sort_folders_first_in_either_direction() {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        std::vector<FileRow> rows;
        // The listing is mixed on purpose for the checks: the parent row is third and the folders
        // stand between files, so no expected order equals the input order.
        rows.push_back(file("file10", 5, 300, "Fichier"));
        rows.push_back(folder("Docs", 200));
        rows.push_back(make_parent_row());
        rows.push_back(file("file2", 700, 400, "Fichier"));
        rows.push_back(file("a.bin", 600, 500, "Fichier BIN"));
        rows.push_back(folder("zeta"));
        rows.push_back(file("img1", 900, 250, "fichier a"));
        sort_rows(rows, {column, static_cast<Qt::SortOrder>(order)});
        QCOMPARE(names_of(rows), expected);
    }

    // ---- list model ----

    void model_follows_the_row_convention() {
        FileListModel model(REMOTE_HEADERS);
        std::vector<FileRow> rows{make_parent_row(), folder("Docs", 1709644029), file("Report.PDF", 1536, 1709644029, "Fichier PDF"),
                                  file("nodate", 3)};
        // Permissions and owner are set on the finished row and must appear unchanged in columns 4
        // and 5.
        rows[2].permissions = QStringLiteral("-rw-r--r--");
        rows[2].owner = QStringLiteral("tuser tuser");
        model.set_rows(rows);
        QCOMPARE(model.columnCount(), 6);
        QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QStringLiteral("Dernière modification"));
        // Makes a new index on every call and holds the model by reference, so it stays valid
        // after the second `set_rows`, when indexes kept from the first rows would be stale.
        auto cell = [&](int r, int c, int role = Qt::DisplayRole) { return model.index(r, c).data(role); };
        // parent row: ".." payload, folder flag, no sort keys
        QCOMPARE(cell(0, 0, ROLE_DATA).toString(), QStringLiteral(".."));
        // `ROLE_DATA` depends on the column: in column 0 it is the name that actions work with, in
        // column 1 it tells whether the row is a folder.
        QCOMPARE(cell(0, 1, ROLE_DATA).toBool(), true);
        QVERIFY(!cell(0, 0, ROLE_SORT).isValid());
        QVERIFY(!cell(0, 1).toString().size());
        // folder
        QCOMPARE(cell(1, 1, ROLE_DATA).toBool(), true);
        // A folder's size key is -1, below that of an empty file, while its size text stays blank.
        QCOMPARE(cell(1, 1, ROLE_SORT).toLongLong(), -1);
        QCOMPARE(cell(1, 1).toString(), QString());
        // file
        QCOMPARE(cell(2, 0).toString(), QStringLiteral("Report.PDF"));
        QCOMPARE(cell(2, 0, ROLE_DATA).toString(), QStringLiteral("Report.PDF"));
        // The name is shown and handed on with its capitals; only the sort key is lower-cased.
        QCOMPARE(cell(2, 0, ROLE_SORT).toString(), QStringLiteral("report.pdf"));
        // 1536 / 1024 = 1.5, so the unit is 1024 bytes. The sort key below keeps the plain byte
        // count, because sorted as text "10 Ko" would come before "9 Ko".
        QCOMPARE(cell(2, 1).toString(), QStringLiteral("1.5 Ko"));
        QCOMPARE(cell(2, 1, ROLE_DATA).toBool(), false);
        QCOMPARE(cell(2, 1, ROLE_SORT).toLongLong(), 1536);
        QCOMPARE(cell(2, 1, Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
        QCOMPARE(cell(2, 2).toString(), QStringLiteral("Fichier PDF"));
        // 1709644029 is 13:07:09 UTC on 5 March 2024, and Paris is one hour ahead in winter. This
        // text holds only with the zone set in `initTestCase`.
        QCOMPARE(cell(2, 3).toString(), QStringLiteral("05/03/2024 14:07:09"));
        QCOMPARE(cell(2, 3, ROLE_SORT).toDouble(), 1709644029.0);
        QCOMPARE(cell(2, 4).toString(), QStringLiteral("-rw-r--r--"));
        QCOMPARE(cell(2, 5).toString(), QStringLiteral("tuser tuser"));
        // A missing time has the sort key 0 but an empty cell, so no date of 1970 is shown.
        QCOMPARE(cell(3, 3, ROLE_SORT).toDouble(), 0.0);
        QCOMPARE(cell(3, 3).toString(), QString());
        // hint row: no payload, cannot be selected or activated
        model.set_rows({make_hint_row(QStringLiteral("Non connecté à un serveur"))});
        QCOMPARE(cell(0, 0).toString(), QStringLiteral("Non connecté à un serveur"));
        QVERIFY(!cell(0, 0, ROLE_DATA).isValid());
        QCOMPARE(model.flags(model.index(0, 0)), Qt::NoItemFlags);
    }

    void header_click_sorts_and_selection_follows_its_rows() {
        FileList list(QStringLiteral("remote"), REMOTE_HEADERS);
        list.resize(600, 400);
        list.show();
        // The clicks below are aimed by the header's geometry, so the window has to be on screen
        // and laid out first.
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.show_rows({make_parent_row(), file("b", 10), folder("dir"), file("a10", 30), file("a9", 20)});
        QCOMPARE(shown_names(list), (QStringList{"..", "dir", "a9", "a10", "b"}));
        // Row 3 is a10 in the order just checked. Sorted by size it moves to row 4 (ascending) or
        // row 2 (descending), while row 3 is a9 both times, so a selection that stuck to the row
        // number would give the wrong name.
        list.selectionModel()->select(list.file_model().index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(list.selected_names(), QStringList{"a10"});

        QHeaderView* header = list.header();
        // Ten pixels inside the section keep the click off its edge, where a press would start a
        // resize instead of a sort. The position is in viewport coordinates, as the click is sent
        // to the viewport.
        const QPoint size_section(header->sectionViewportPosition(COLUMN_SIZE) + 10, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, size_section);
        QCOMPARE(list.current_sort().column, int(COLUMN_SIZE));
        const QStringList first_click = shown_names(list);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, size_section);
        const QStringList second_click = shown_names(list);
        // One click of each direction: ascending then descending, ".." and folders stay on top.
        QCOMPARE(first_click.mid(0, 2), (QStringList{"..", "dir"}));
        QCOMPARE(second_click.mid(0, 2), (QStringList{"..", "dir"}));
        QStringList files_ascending = {"b", "a9", "a10"};
        QStringList files_descending = {"a10", "a9", "b"};
        // Either direction may come first, but the second click must give the opposite one.
        QVERIFY((first_click.mid(2) == files_ascending && second_click.mid(2) == files_descending) ||
                (first_click.mid(2) == files_descending && second_click.mid(2) == files_ascending));
        QCOMPARE(list.selected_names(), QStringList{"a10"});

        // A new listing keeps the user's column and direction.
        list.show_rows({file("x", 1), file("y", 2), make_parent_row()});
        // The expected order is derived from the sort now in force, since the test does not fix
        // which direction the two clicks ended on. The parent row is passed last here and must
        // still come out first.
        const SortSpec sort = list.current_sort();
        QCOMPARE(shown_names(list).first(), QStringLiteral(".."));
        const QStringList expected = sort.order == Qt::AscendingOrder ? QStringList{"x", "y"} : QStringList{"y", "x"};
        QCOMPARE(shown_names(list).mid(1), expected);
    }

    void selected_names_leave_out_the_parent_row() {
        FileList list(QStringLiteral("local"), REMOTE_HEADERS.mid(0, 4));
        list.show_rows({make_parent_row(), file("a"), folder("d")});
        list.selectAll();
        // The names come in the order shown, folder first, and not in the order of the listing,
        // where a preceded d.
        QCOMPARE(list.selected_names(), (QStringList{"d", "a"}));
        list.clearSelection();
        list.selectionModel()->select(list.file_model().index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(list.selected_names().isEmpty());
        // Only ".." selected: no drag starts.
        QCOMPARE(list.drag_mime(), nullptr);
    }

    // ---- drag payload ----

    void payload_is_written_in_the_default_json_form() {
        QCOMPARE(encode_payload({"local", {"a b.txt", "été", "say \"hi\"", "50%#1"}}),
                 QByteArray("{\"kind\": \"local\", \"names\": [\"a b.txt\", \"\\u00e9t\\u00e9\", \"say \\\"hi\\\"\", \"50%#1\"]}"));
        // A payload without names still writes the key with an empty array; a payload without the
        // key is refused when decoded.
        QCOMPARE(encode_payload({"remote", {}}), QByteArray("{\"kind\": \"remote\", \"names\": []}"));
        QCOMPARE(encode_payload({"remote", {QString::fromUtf8("😀")}}), QByteArray("{\"kind\": \"remote\", \"names\": [\"\\ud83d\\ude00\"]}"));
    }

    void payload_round_trip_keeps_only_safe_names() {
        // Four of the six names are lost on the round trip: two contain a slash, one is "..", and
        // one holds a line break. The rest keep their order, and a bad name does not make the
        // whole payload fail.
        const DragPayload payload{"remote", {"ok.txt", "../etc", "a/b", "..", "x\ny", "d\u00e9j\u00e0 vu"}};
        const std::optional<DragPayload> decoded = decode_payload(encode_payload(payload));
        QVERIFY(decoded);
        QCOMPARE(decoded->kind, QStringLiteral("remote"));
        QCOMPARE(decoded->names, (QStringList{"ok.txt", "d\u00e9j\u00e0 vu"}));
        // Text that is not JSON, an object without a kind and an object without names each give an
        // empty optional.
        QVERIFY(!decode_payload("not json"));
        QVERIFY(!decode_payload("{\"names\": []}"));
        QVERIFY(!decode_payload("{\"kind\": \"local\"}"));
        // Reading does not depend on the spacing that `encode_payload` writes, and an unknown key
        // is ignored.
        QCOMPARE(payload_kind("{\"kind\":\"local\",\"names\":[\"x\"],\"extra\":1}"), std::optional<QString>("local"));
    }

    void local_drag_carries_file_urls() {
        // The function passed in turns a name into a full path. The name has a space and a "#",
        // which would begin the fragment if the path were parsed as URL text; the check through
        // `toLocalFile` shows it survives.
        std::unique_ptr<QMimeData> local(make_drag_mime("local", {"a b#1.txt"}, [](const QString& n) { return "/home/u/" + n; }));
        QCOMPARE(local->urls(), QList<QUrl>{QUrl::fromLocalFile("/home/u/a b#1.txt")});
        QCOMPARE(local->urls().first().toLocalFile(), QStringLiteral("/home/u/a b#1.txt"));
        // Names in the remote list are not paths on this machine, so a remote drag carries only
        // the application's own format and no URLs.
        std::unique_ptr<QMimeData> remote(make_drag_mime("remote", {"x"}, [](const QString& n) { return n; }));
        QVERIFY(!remote->hasUrls());
        QVERIFY(remote->hasFormat(ITEMS_MIME));
    }

    // ---- drops on a file list ----

    void drops_on_a_file_list_data() {
        // An accepted drop reports one of three sources: the payload's kind when it comes from the
        // other pane, "move" when the list's own items land on a folder, and "explorer" for file
        // URLs. The target is the folder's name if the drop is on one, and empty otherwise.
        QTest::addColumn<QString>("list_kind");
        QTest::addColumn<QString>("payload");   // a kind, "urls", "remote-urls" or "garbage"
        QTest::addColumn<QString>("over");      // "folder", "file", "parent", "empty"
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("source");    // expected signal's source, "" = no signal
        QTest::addColumn<QString>("target");
        QTest::newRow("other pane onto empty space") << "local" << "remote" << "empty" << true << "remote" << "";
        QTest::newRow("other pane onto ..") << "local" << "remote" << "parent" << true << "remote" << "";
        QTest::newRow("other pane onto a folder") << "remote" << "local" << "folder" << true << "local" << "dir";
        QTest::newRow("same list onto a folder moves") << "local" << "local" << "folder" << true << "move" << "dir";
        QTest::newRow("same list onto a file is refused") << "local" << "local" << "file" << false << "" << "";
        QTest::newRow("same list onto empty space is refused") << "remote" << "remote" << "empty" << false << "" << "";
        QTest::newRow("same list onto .. is refused") << "remote" << "remote" << "parent" << false << "" << "";
        QTest::newRow("desktop files") << "remote" << "urls" << "file" << true << "explorer" << "";
        QTest::newRow("desktop files onto a folder") << "local" << "urls" << "folder" << true << "explorer" << "dir";
        QTest::newRow("web URLs only are refused") << "local" << "remote-urls" << "empty" << false << "" << "";
        QTest::newRow("broken payload is refused") << "local" << "garbage" << "folder" << false << "" << "";
    }
    void drops_on_a_file_list() {
        QFETCH(QString, list_kind);
        QFETCH(QString, payload);
        QFETCH(QString, over);
        QFETCH(bool, accepted);
        QFETCH(QString, source);
        QFETCH(QString, target);
        FileList list(list_kind, REMOTE_HEADERS);
        list.resize(600, 400);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // The rows are already in display order: the parent is row 0, the folder row 1 and the
        // file row 2. The row numbers used below rely on this.
        list.show_rows({make_parent_row(), folder("dir"), file("f.txt")});
        QSignalSpy spy(&list, &FileList::dropped);

        std::unique_ptr<QMimeData> mime;
        if (payload == "urls") {
            mime = std::make_unique<QMimeData>();
            // The web URL is mixed in with two local files: it must not block the drop, and it
            // must be missing from the names emitted.
            mime->setUrls({QUrl("https://example.org/x"), QUrl::fromLocalFile("/tmp/a b.txt"), QUrl::fromLocalFile("/tmp/c")});
        } else if (payload == "remote-urls") {
            mime = std::make_unique<QMimeData>();
            mime->setUrls({QUrl("https://example.org/x")});
        } else if (payload == "garbage") {
            mime = std::make_unique<QMimeData>();
            // The format is the right one but the content cannot be parsed, so a list that looked
            // only at the format would wrongly accept the drag.
            mime->setData(ITEMS_MIME, "{kind: oops");
        } else {
            mime.reset(payload_mime(payload, {"f.txt", "été"}));
        }
        // Row 2 is the file. "empty" also ends up there, but its position is taken from the bottom
        // of the viewport instead, well below the three short rows.
        const int row = over == "parent" ? 0 : over == "folder" ? 1 : 2;
        const QPoint position = over == "empty" ? QPoint(50, list.viewport()->height() - 5)
                                                : list.visualRect(list.file_model().index(row, 0)).center();
        // `drop_on` sends the drop even when the enter or the move was refused, so the count of 0
        // below also proves that the drop handler itself rejects the data.
        const guitest::DropOutcome outcome = drop_on(list.viewport(), position, *mime);
        QCOMPARE(outcome.entered, accepted);
        QCOMPARE(outcome.moved, accepted);
        if (source.isEmpty()) {
            QCOMPARE(spy.count(), 0);
            return;
        }
        QCOMPARE(spy.count(), 1);
        // The signal's arguments are the source, the names and the target, in that order.
        QCOMPARE(spy[0][0].toString(), source);
        QCOMPARE(spy[0][2].toString(), target);
        const QStringList names = spy[0][1].toStringList();
        if (source == "explorer") {
            QCOMPARE(names, (QStringList{"/tmp/a b.txt", "/tmp/c"}));
        } else {
            QCOMPARE(names, (QStringList{"f.txt", "été"}));
        }
    }

    // ---- drops on the folder trees ----

    void remote_tree_drops_on_the_node_or_the_current_folder() {
        QString current = QStringLiteral("/pub/current");
        // The tree asks for the current folder through the function at the time of the drop, so
        // changing `current` later in the test takes effect without telling the tree.
        DropRemoteTreeWidget tree([&] { return current; });
        tree.setHeaderHidden(true);
        tree.resize(300, 300);
        auto* root = new QTreeWidgetItem(&tree, QStringList{"/"});
        // Each node holds its full path in `ROLE_DATA` of column 0. A drop reports this path and
        // not the text of the node.
        root->setData(0, ROLE_DATA, "/");
        auto* pub = new QTreeWidgetItem(root, QStringList{"pub"});
        pub->setData(0, ROLE_DATA, "/pub");
        tree.expandAll();
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        QSignalSpy spy(&tree, &DropRemoteTreeWidget::dropped_on_dir);

        std::unique_ptr<QMimeData> mime(payload_mime("local", {"a.txt"}));
        QVERIFY(drop_on(tree.viewport(), tree.visualItemRect(pub).center(), *mime).dropped);
        QCOMPARE(spy.last(), (QList<QVariant>{"local", QStringList{"a.txt"}, "/pub"}));
        // Below the last node: the pane's folder, or "/" when it has none.
        const QPoint below(20, tree.viewport()->height() - 3);
        drop_on(tree.viewport(), below, *mime);
        QCOMPARE(spy.last()[2].toString(), QStringLiteral("/pub/current"));
        current.clear();
        drop_on(tree.viewport(), below, *mime);
        QCOMPARE(spy.last()[2].toString(), QStringLiteral("/"));
        // A drag of the remote list keeps its kind: a tree never turns a drop into "move".
        std::unique_ptr<QMimeData> remote(payload_mime("remote", {"x"}));
        drop_on(tree.viewport(), tree.visualItemRect(pub).center(), *remote);
        QCOMPARE(spy.last()[0].toString(), QStringLiteral("remote"));
        // URLs that are all non-local are accepted but give nothing.
        const int before = spy.count();
        QMimeData web;
        web.setUrls({QUrl("https://example.org/x")});
        const guitest::DropOutcome outcome = drop_on(tree.viewport(), below, web);
        // This differs from a file list, which refuses a drag of web URLs already on enter.
        QVERIFY(outcome.entered);
        QCOMPARE(spy.count(), before);
        // Anything else is refused.
        QMimeData text;
        text.setText("hello");
        QVERIFY(!drop_on(tree.viewport(), below, text).entered);
    }

    void local_tree_drops_on_the_folder_under_the_pointer() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        // The model is declared before the view that uses it, so it is destroyed after the view.
        QFileSystemModel model;
        model.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
        const QModelIndex root_index = model.setRootPath(dir.path());
        QString current = dir.path();
        DropTreeView tree(&model, [&] { return current; });
        tree.setRootIndex(root_index);
        tree.resize(300, 300);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        // `QFileSystemModel` reads folders in the background, so its rows arrive only while events
        // are processed. Without this wait the index of "sub" taken below could be invalid.
        QTRY_VERIFY(model.rowCount(root_index) == 1);
        QSignalSpy spy(&tree, &DropTreeView::dropped_on_dir);
        std::unique_ptr<QMimeData> mime(payload_mime("remote", {"r.bin"}));
        const QModelIndex sub = model.index(0, 0, root_index);
        QVERIFY(drop_on(tree.viewport(), tree.visualRect(sub).center(), *mime).dropped);
        QCOMPARE(spy.last(), (QList<QVariant>{"remote", QStringList{"r.bin"}, dir.path() + "/sub"}));
        drop_on(tree.viewport(), QPoint(20, tree.viewport()->height() - 3), *mime);
        QCOMPARE(spy.last()[2].toString(), dir.path());
        // No node and no current folder: refused, nothing emitted.
        current.clear();
        const int before = spy.count();
        // The remote tree falls back to "/" when the pane has no folder; this tree has no such
        // default and refuses the drop.
        QVERIFY(!drop_on(tree.viewport(), QPoint(20, tree.viewport()->height() - 3), *mime).dropped);
        QCOMPARE(spy.count(), before);
    }
};

// Generates a `main` with a `QApplication`, which the widgets need. The moc output is included
// after it because the `Q_OBJECT` class is defined in a source file and not in a header.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
