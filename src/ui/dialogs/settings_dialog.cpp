/*
 * Shows the settings record in three tabs and writes it back on OK. The constructor reads the
 * store once and each tab builder fills its controls from that record; nothing is written while
 * the user edits. accept() then runs the way back: edited() copies the controls into a record,
 * refusal() checks the proxy fields, and the store receives and saves the result. A refusal or a
 * failed save shows a warning and leaves the dialog open with the input intact. The lists carry
 * the stored code as item data, so labels can change without touching the settings file.
 */
#include "dialogs/settings_dialog.h"

#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/config_store.h"
#include "config/protocol_tables.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/message_boxes.h"
#include "dialogs/password_field.h"
#include "security/guards.h"

namespace zuvex {
namespace {

// A number field: the stored value clamped into the range (the clamped value is what OK writes),
// an optional unit, and an optional text instead of the minimum.
QSpinBox* spin(const char* name, int minimum, int maximum, int value, const QString& suffix = {},
               const QString& at_minimum = {}) {
    auto* box = new QSpinBox;
    box->setObjectName(QString::fromUtf8(name));
    // The range must come before the value: a new QSpinBox stops at 99, so a proxy port of 1080
    // set first would be cut to 99. With the range 0 to 50, a stored 80 becomes 50.
    box->setRange(minimum, maximum);
    box->setSuffix(suffix);
    // Replaces the number and its unit while the box is at its minimum; an empty text leaves the
    // plain number showing.
    box->setSpecialValueText(at_minimum);
    box->setValue(value);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // as wide as its largest value
    return box;
}

// A list whose items carry the stored value; a value no item carries selects the first item.
QComboBox* combo(const char* name, const std::vector<std::pair<QString, QVariant>>& items, const QVariant& value) {
    auto* box = new QComboBox;
    box->setObjectName(QString::fromUtf8(name));
    for (const auto& [label, data] : items) box->addItem(label, data);
    // findData() gives -1 for an unknown value and max() turns that into row 0. OK then writes the
    // first item's value in place of the unknown one.
    box->setCurrentIndex(std::max(0, box->findData(value)));
    return box;
}

// Label and key are passed with their sizes because they are views, which need not end in a null
// character. Keys are stored as QString, the same type as the value searched for, so that
// findData() can match them.
QComboBox* labelled_keys(const char* name, std::span<const LabelledKey> table, const std::string& value) {
    std::vector<std::pair<QString, QVariant>> items;
    for (const LabelledKey& entry : table)
        items.emplace_back(QString::fromUtf8(entry.label.data(), entry.label.size()),
                           QString::fromUtf8(entry.key.data(), entry.key.size()));
    return combo(name, items, QString::fromStdString(value));
}

QCheckBox* check(const char* name, const QString& text, bool value) {
    auto* box = new QCheckBox(text);
    box->setObjectName(QString::fromUtf8(name));
    box->setChecked(value);
    return box;
}

// Whole megabytes only: 256 gives "256 Ko", 1024 gives "1 Mo" and 16384 gives "16 Mo". A size such
// as 1536 would read "1 Mo", so values that use this label should be below 1024 or multiples of
// it.
QString kb_label(int kb) {
    return kb >= 1024 ? QStringLiteral("%1 Mo").arg(kb / 1024) : QStringLiteral("%1 Ko").arg(kb);
}

// Reads back the code that labelled_keys() attached to the item, not the visible label.
std::string key_of(const QComboBox* box) {
    return box->currentData().toString().toStdString();
}

// Empty, or the guard's message for a value that must not carry CR, LF or NUL.
QString control_character_refusal(const QString& text, const char* field) {
    // The guard reports by throwing; the exception is turned into text here so that refusal() can
    // return it like its other messages.
    try {
        validate_no_crlf(text.toStdString(), field);
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

}  // namespace

SettingsDialog::SettingsDialog(ConfigStore& store, QWidget* parent) : QDialog(parent), _store(store) {
    setWindowTitle(QStringLiteral("Paramètres"));
    resize(640, 560);
    // One record feeds all three builders, so the tabs show the same state. The builders must run
    // before edited() or accept(), which read the controls without null checks.
    const auto settings = _store.settings();
    auto* tabs = new QTabWidget;
    tabs->addTab(build_transfers_tab(*settings), QStringLiteral("Transferts"));
    tabs->addTab(build_boost_tab(*settings), QStringLiteral("⚡ ZuvexBoost"));
    tabs->addTab(build_connection_tab(*settings), QStringLiteral("Connexion && Proxy"));  // "&&": a lone "&" marks a shortcut
    auto* buttons = french_ok_cancel();
    // Leads to the override below, which may return without closing the dialog; only its last line
    // really accepts.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    auto* layout = new QVBoxLayout(this);
    // When the file could not be read, the controls show defaults. The notice says so above the
    // tabs, since pressing OK would save those defaults.
    if (store.settings_file_unreadable()) {
        auto* notice = warning_notice("settingsFileNotice");
        notice->setText(unreadable_file_notice(store.folder() / "settings.json",
                                               QStringLiteral("les valeurs par défaut sont affichées")));
        notice->show();
        layout->addWidget(notice);
    }
    layout->addWidget(tabs);
    layout->addWidget(buttons);
}

QWidget* SettingsDialog::build_transfers_tab(const Settings& s) {
    auto* page = new QWidget;
    // The controls are created without a parent; adding them to a layout installed on the page
    // makes them its children, and the page owns them from then on.
    auto* form = new QFormLayout(page);
    _max_concurrent_transfers = spin("max_concurrent_transfers", 1, 20, s.max_concurrent_transfers);
    _overwrite_action = labelled_keys("overwrite_action", OVERWRITE_ACTIONS, s.overwrite_action);
    // 0 is the stored form of "no limit" and is displayed as "Illimitée". Both directions use the
    // same range and the same convention.
    _speed_limit_down_kbs = spin("speed_limit_down_kbs", 0, 10000000, s.speed_limit_down_kbs, QStringLiteral(" Ko/s"),
                                 QStringLiteral("Illimitée"));
    _speed_limit_up_kbs = spin("speed_limit_up_kbs", 0, 10000000, s.speed_limit_up_kbs, QStringLiteral(" Ko/s"),
                               QStringLiteral("Illimitée"));
    _retries = spin("retries", 0, 50, s.retries);
    _preserve_timestamps = check("preserve_timestamps",
                                 QStringLiteral("Conserver les dates de modification des fichiers transférés"),
                                 s.preserve_timestamps);
    form->addRow(QStringLiteral("Transferts simultanés maximum :"), _max_concurrent_transfers);
    form->addRow(QStringLiteral("Si le fichier cible existe :"), _overwrite_action);
    form->addRow(QStringLiteral("Limite de réception :"), _speed_limit_down_kbs);
    form->addRow(QStringLiteral("Limite d'envoi :"), _speed_limit_up_kbs);
    form->addRow(QStringLiteral("Tentatives de reconnexion :"), _retries);
    form->addRow(_preserve_timestamps);
    return page;
}

QWidget* SettingsDialog::build_boost_tab(const Settings& s) {
    _zuvex_enabled = check("zuvex_enabled", QStringLiteral("Activer ZuvexBoost (transferts segmentés multi-connexions)"),
                           s.zuvex_enabled);
    // font() returns a copy, so the bold version has to be set back on the check box.
    QFont bold = _zuvex_enabled->font();
    bold.setBold(true);
    _zuvex_enabled->setFont(bold);

    auto* segmentation = new QGroupBox(QStringLiteral("Segmentation"));
    auto* seg_form = new QFormLayout(segmentation);
    // The initial and maximum counts share the range 1 to 32, so neither can be entered as zero.
    _zuvex_initial_segments = spin("zuvex_initial_segments", 1, 32, s.zuvex_initial_segments);
    _zuvex_max_segments = spin("zuvex_max_segments", 1, 32, s.zuvex_max_segments);
    _zuvex_min_size_mb = spin("zuvex_min_size_mb", 1, 10000, s.zuvex_min_size_mb, QStringLiteral(" Mo"));
    _zuvex_min_split_mb = spin("zuvex_min_split_mb", 1, 1000, s.zuvex_min_split_mb, QStringLiteral(" Mo"));
    _zuvex_dynamic_split = check("zuvex_dynamic_split",
                                 QStringLiteral("Vol de travail dynamique (re-découpage des segments lents)"),
                                 s.zuvex_dynamic_split);
    _zuvex_adaptive = check("zuvex_adaptive",
                            QStringLiteral("Mise à l'échelle adaptative (ajoute des connexions tant que le débit augmente)"),
                            s.zuvex_adaptive);
    _zuvex_segmented_upload =
        check("zuvex_segmented_upload",
              QStringLiteral("Upload segmenté parallèle (si le serveur le supporte - détection automatique)"),
              s.zuvex_segmented_upload);
    seg_form->addRow(QStringLiteral("Connexions initiales par fichier :"), _zuvex_initial_segments);
    seg_form->addRow(QStringLiteral("Connexions maximum par fichier :"), _zuvex_max_segments);
    seg_form->addRow(QStringLiteral("Taille minimum pour segmenter :"), _zuvex_min_size_mb);
    seg_form->addRow(QStringLiteral("Taille minimum d'un segment :"), _zuvex_min_split_mb);
    seg_form->addRow(_zuvex_dynamic_split);
    seg_form->addRow(_zuvex_adaptive);
    seg_form->addRow(_zuvex_segmented_upload);

    auto* network = new QGroupBox(QStringLiteral("Pile réseau"));
    auto* net_form = new QFormLayout(network);
    // 0 leaves the buffers to the kernel's autotuning.
    std::vector<std::pair<QString, QVariant>> buffers{{QStringLiteral("Auto (système)"), 0}};
    // The item data are ints, matching the int setting they are compared with and the toInt() in
    // edited(). A new size belongs in this list, otherwise a stored value of that size falls back
    // to "Auto".
    for (const int kb : {256, 1024, 2048, 4096, 8192, 16384}) buffers.emplace_back(kb_label(kb), kb);
    _zuvex_socket_buffer_kb = combo("zuvex_socket_buffer_kb", buffers, s.zuvex_socket_buffer_kb);
    std::vector<std::pair<QString, QVariant>> chunks;
    for (const int kb : {64, 128, 256, 512, 1024, 2048}) chunks.emplace_back(QStringLiteral("%1 Ko").arg(kb), kb);
    // There is no automatic entry here: an unlisted size, say 300, selects the first item, and OK
    // then stores 64.
    _zuvex_chunk_kb = combo("zuvex_chunk_kb", chunks, s.zuvex_chunk_kb);
    // A form layout may stretch its fields on some styles; the fixed policy keeps these two lists
    // at their own width.
    for (QComboBox* sizes : {_zuvex_socket_buffer_kb, _zuvex_chunk_kb}) sizes->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _zuvex_tls_session_reuse = check("zuvex_tls_session_reuse",
                                     QStringLiteral("Réutilisation de session TLS sur le canal de données"),
                                     s.zuvex_tls_session_reuse);
    _zuvex_mode_z = check("zuvex_mode_z", QStringLiteral("Compression MODE Z pour les fichiers texte (si supportée)"),
                          s.zuvex_mode_z);
    _zuvex_tcp_keepalive = check("zuvex_tcp_keepalive",
                                 QStringLiteral("Keep-alive TCP natif sur le canal de contrôle (anti-coupure NAT)"),
                                 s.zuvex_tcp_keepalive);
    net_form->addRow(QStringLiteral("Buffers TCP des canaux de données :"), _zuvex_socket_buffer_kb);
    net_form->addRow(QStringLiteral("Taille des blocs d'E/S :"), _zuvex_chunk_kb);
    net_form->addRow(_zuvex_tls_session_reuse);
    net_form->addRow(_zuvex_mode_z);
    net_form->addRow(_zuvex_tcp_keepalive);

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->addWidget(_zuvex_enabled);
    column->addWidget(segmentation);
    column->addWidget(network);
    column->addStretch();
    return page;
}

QWidget* SettingsDialog::build_connection_tab(const Settings& s) {
    _timeout = spin("timeout", 5, 600, s.timeout, QStringLiteral(" s"));
    // 0 switches the keep-alive command off and is shown as "Désactivé". The timeout above has no
    // such value: its lowest setting is 5 seconds.
    _keepalive_interval = spin("keepalive_interval", 0, 600, s.keepalive_interval, QStringLiteral(" s"),
                               QStringLiteral("Désactivé"));
    _show_hidden_local = check("show_hidden_local", QStringLiteral("Afficher les fichiers cachés locaux"),
                               s.show_hidden_local);

    auto* proxy = new QGroupBox(QStringLiteral("Proxy générique (SOCKS5 / HTTP CONNECT — contourne le blocage IP/Port)"));
    auto* proxy_form = new QFormLayout(proxy);
    _proxy_type = labelled_keys("proxy_type", PROXY_TYPES, s.proxy_type);
    _proxy_host = new QLineEdit(QString::fromStdString(s.proxy_host));
    _proxy_host->setObjectName(QStringLiteral("proxy_host"));
    _proxy_host->setPlaceholderText(QStringLiteral("127.0.0.1 ou proxy.exemple.com"));
    // Unlike the limits, the port has no special minimum: a stored 0 is raised to 1 and saved as 1
    // by OK.
    _proxy_port = spin("proxy_port", 1, 65535, s.proxy_port);
    auto* host_row = new QHBoxLayout;
    // The stretch factor gives spare width to the host, while the port keeps its size.
    host_row->addWidget(_proxy_host, 1);
    host_row->addWidget(new QLabel(QStringLiteral("Port :")));
    host_row->addWidget(_proxy_port);
    _proxy_user = new QLineEdit(QString::fromStdString(s.proxy_user));
    _proxy_user->setObjectName(QStringLiteral("proxy_user"));
    _proxy_password = make_password_field();
    _proxy_password->setObjectName(QStringLiteral("proxy_password"));
    _proxy_password->setText(QString::fromStdString(s.proxy_password));
    proxy_form->addRow(QStringLiteral("Type de proxy :"), _proxy_type);
    proxy_form->addRow(QStringLiteral("Hôte du proxy :"), host_row);
    proxy_form->addRow(QStringLiteral("Utilisateur proxy (optionnel) :"), _proxy_user);
    proxy_form->addRow(QStringLiteral("Mot de passe proxy :"), _proxy_password);

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Délai d'expiration :"), _timeout);
    form->addRow(QStringLiteral("Commande NOOP de maintien (navigation) :"), _keepalive_interval);
    form->addRow(_show_hidden_local);
    column->addLayout(form);
    column->addWidget(proxy);
    column->addStretch();
    return page;
}

// Works on its own copy, taken by value, so the caller's record is untouched. A new setting needs
// a control in a builder and a line here; without the line, the control would show the value but
// OK would keep the old one.
Settings SettingsDialog::edited(Settings s) const {
    s.max_concurrent_transfers = _max_concurrent_transfers->value();
    s.overwrite_action = key_of(_overwrite_action);
    s.speed_limit_down_kbs = _speed_limit_down_kbs->value();
    s.speed_limit_up_kbs = _speed_limit_up_kbs->value();
    s.retries = _retries->value();
    s.preserve_timestamps = _preserve_timestamps->isChecked();
    s.zuvex_enabled = _zuvex_enabled->isChecked();
    s.zuvex_initial_segments = _zuvex_initial_segments->value();
    s.zuvex_max_segments = std::max(1, _zuvex_max_segments->value());
    s.zuvex_min_size_mb = _zuvex_min_size_mb->value();
    s.zuvex_min_split_mb = _zuvex_min_split_mb->value();
    s.zuvex_dynamic_split = _zuvex_dynamic_split->isChecked();
    s.zuvex_adaptive = _zuvex_adaptive->isChecked();
    s.zuvex_segmented_upload = _zuvex_segmented_upload->isChecked();
    s.zuvex_socket_buffer_kb = _zuvex_socket_buffer_kb->currentData().toInt();
    s.zuvex_chunk_kb = _zuvex_chunk_kb->currentData().toInt();
    s.zuvex_tls_session_reuse = _zuvex_tls_session_reuse->isChecked();
    s.zuvex_mode_z = _zuvex_mode_z->isChecked();
    s.zuvex_tcp_keepalive = _zuvex_tcp_keepalive->isChecked();
    s.timeout = _timeout->value();
    s.keepalive_interval = _keepalive_interval->value();
    s.show_hidden_local = _show_hidden_local->isChecked();
    s.proxy_type = key_of(_proxy_type);
    // Spaces around a pasted host are dropped, so " proxy.exemple.com " is stored without them,
    // and a host of spaces only counts as empty in refusal().
    s.proxy_host = _proxy_host->text().trimmed().toStdString();
    s.proxy_port = _proxy_port->value();
    s.proxy_user = _proxy_user->text().trimmed().toStdString();
    // Not trimmed, unlike host and user: a leading or trailing space may belong to the password.
    s.proxy_password = _proxy_password->text().toStdString();
    return s;
}

// Returns the first problem found, so the user sees one message at a time. It checks the edited
// copy before the store sees it. The table holds pointers, which avoids copying the strings, the
// password among them.
QString SettingsDialog::refusal(const Settings& s) const {
    // Every proxy handshake refuses these later, on every connection: say it once, here.
    for (const auto& [value, field] : {std::pair{&s.proxy_host, "hôte du proxy"}, {&s.proxy_user, "utilisateur proxy"},
                                       {&s.proxy_password, "mot de passe proxy"}}) {
        if (QString message = control_character_refusal(QString::fromStdString(*value), field); !message.isEmpty())
            return message;
    }
    // With type "none" an empty host is fine.
    if (s.proxy_type != "none" && s.proxy_host.empty()) return QStringLiteral("Veuillez indiquer l'hôte du proxy.");
    // A host that is filled in gets checked even while the proxy is off, so that switching the
    // type later does not bring up a bad value.
    if (!s.proxy_host.empty()) {
        try {
            validate_host(s.proxy_host);
        } catch (const std::exception& error) {
            return QString::fromStdString(error.what());
        }
    }
    return {};
}

void SettingsDialog::accept() {
    // Serves twice: as the base whose undisplayed fields are carried over, and as the state to
    // restore if saving fails.
    const auto before = _store.settings();
    Settings changed = edited(*before);
    if (const QString message = refusal(changed); !message.isEmpty()) {
        show_warning(this, message);
        return;
    }
    // save_settings() takes no argument, so the new record has to be in the store before the file
    // is written.
    _store.set_settings(std::move(changed));
    try {
        _store.save_settings();
    } catch (const std::exception& error) {
        // Nothing half-done: the running program keeps the settings the file still holds.
        _store.set_settings(*before);
        show_warning(this, QStringLiteral("Impossible d'enregistrer les paramètres : %1")
                               .arg(QString::fromStdString(error.what())));
        return;
    }
    // Reached only after a successful save, so accepted() tells the window that the store and the
    // file both hold the new settings.
    QDialog::accept();
}

}  // namespace zuvex
