/*
 * Builds a panel with the speed graph on one side and a grid of caption and value labels on the
 * other, the grid being driven by one table. The constructor files each value label under its enum
 * key; set() and text() then find it by that key. Values read "-" until the first set().
 */
#include "queue_view/engine_monitor.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "widgets/speed_graph.h"

namespace zuvex {

namespace {

struct Figure {
    MonitorValue key;
    const char* object_name;  // "monitor_" and the key
    QString label;
};

const std::array<Figure, 6> FIGURES = {{
    {MonitorValue::conns, "monitor_conns", QStringLiteral("Connexions Zuvex actives")},
    {MonitorValue::down, "monitor_down", QStringLiteral("Réception")},
    {MonitorValue::up, "monitor_up", QStringLiteral("Envoi")},
    {MonitorValue::tdown, "monitor_tdown", QStringLiteral("Total reçu (session)")},
    {MonitorValue::tup, "monitor_tup", QStringLiteral("Total envoyé (session)")},
    {MonitorValue::caps, "monitor_caps", QStringLiteral("Limites apprises")},
}};

}  // namespace

EngineMonitor::EngineMonitor(QWidget* parent) : QWidget(parent), _graph(new SpeedGraph(this)) {
    _graph->setObjectName(QStringLiteral("speedGraph"));
    auto* grid = new QGridLayout;
    for (std::size_t row = 0; row < FIGURES.size(); ++row) {
        const Figure& figure = FIGURES[row];
        // The caption is escaped because it is placed inside markup and shown as rich text.
        auto* name = new QLabel(QStringLiteral("<b>%1 :</b>").arg(figure.label.toHtmlEscaped()), this);
        name->setTextFormat(Qt::RichText);
        auto* value = new QLabel(QStringLiteral("-"), this);
        value->setObjectName(QString::fromLatin1(figure.object_name));
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(name, static_cast<int>(row), 0);
        grid->addWidget(value, static_cast<int>(row), 1);
        // The slot follows the key, not the row. A MonitorValue with no entry in FIGURES would
        // leave a null slot, which set() and text() dereference unchecked.
        _values[static_cast<std::size_t>(figure.key)] = value;
    }
    // An empty row after the last figure takes the spare height, so the figures stay packed at the
    // top.
    grid->setRowStretch(static_cast<int>(FIGURES.size()), 1);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(_graph, 3);
    layout->addLayout(grid, 1);
}

void EngineMonitor::set(MonitorValue which, const QString& text) {
    QLabel* label = _values[static_cast<std::size_t>(which)];
    // Figures are set on each tick, so an unchanged text is not handed to the label again.
    if (label->text() != text) label->setText(text);
}

QString EngineMonitor::text(MonitorValue which) const {
    return _values[static_cast<std::size_t>(which)]->text();
}

}  // namespace zuvex
