/*
 * Edits a private copy of the saved sites: a list on the left, one form in four tabs on the right.
 * _current is the index of the site the form belongs to, or -1 for none, and list rows match
 * indexes in _sites. Before the form moves to another site, store_form() checks it and writes it
 * back; show_row() then loads the next one. Code that changes the list itself blocks its signals,
 * so that on_row_changed() answers the user's selection only. The store changes only in save(),
 * which both OK and Connexion go through.
 */
#include "dialogs/site_manager_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/config_store.h"
#include "config/host_input.h"
#include "config/protocol_tables.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/message_boxes.h"
#include "dialogs/password_field.h"
#include "security/guards.h"
#include "widgets/std_icon.h"

namespace zuvex {
namespace {

QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string trimmed(const QLineEdit* field) {
    return field->text().trimmed().toStdString();
}

// Placeholder texts for one protocol. They are only shown in empty fields and are never stored as
// values.
struct FieldHints {
    std::string_view protocol;  // empty: every other protocol
    const char* host;
    const char* user;
    const char* password;
    const char* remote_dir;
};

constexpr FieldHints HINTS[] = {
    {"s3", "s3.amazonaws.com ou <id>.r2.cloudflarestorage.com", "Access Key ID", "Secret Access Key",
     "/nom-du-bucket"},
    {"azure", "<compte>.blob.core.windows.net", "Nom du compte Azure", "Clé SharedKey (Base64) ou jeton SAS",
     "/nom-du-container"},
    {"webdavs", "cloud.exemple.com", "Identifiant WebDAV", "Mot de passe / Token d'application",
     "/remote.php/dav/files/user"},
    {"webdav", "nas.local", "Identifiant WebDAV", "Mot de passe", "/dav"},
    {"smb", "192.168.1.10 ou NAS", "DOMAINE\\Utilisateur ou Utilisateur", "Mot de passe Windows/NAS",
     "/NomDuPartage"},
    {"", "ftp.exemple.com ou IP", "Identifiant", "Mot de passe", "/"},
};

// Takes the first exact match, so the entry with the empty protocol has to stay last. "smb" finds
// its own row; "sftp" has none and gets the general FTP-style hints from the last one.
const FieldHints& hints_for(std::string_view protocol) {
    for (const FieldHints& hints : HINTS)
        if (hints.protocol == protocol || hints.protocol.empty()) return hints;
    return HINTS[std::size(HINTS) - 1];
}

bool is_ftp_family(std::string_view protocol) {
    return protocol == "ftp" || protocol == "ftps_explicit" || protocol == "ftps_implicit";
}

bool is_ssh(std::string_view protocol) {
    return protocol == "sftp" || protocol == "scp";
}

// The item data is the protocol or encryption code that select_key() searches for and store_form()
// reads back.
QComboBox* keyed_combo(std::span<const LabelledKey> table) {
    auto* box = new QComboBox;
    // The long labels must not widen the dialog: the list opens as wide as it needs.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(24);
    for (const LabelledKey& entry : table) box->addItem(qstr(entry.label), qstr(entry.key));
    return box;
}

// Selects the item whose code is `key`, else the first; false when the code is unknown.
bool select_key(QComboBox* box, const std::string& key) {
    // An unknown code gives -1: the first item is selected, and the false result lets load_form()
    // warn that this replacement will be saved.
    const int index = box->findData(QString::fromStdString(key));
    box->setCurrentIndex(std::max(0, index));
    return index >= 0;
}

QLineEdit* line_edit(const char* object_name) {
    auto* field = new QLineEdit;
    field->setObjectName(QString::fromUtf8(object_name));
    return field;
}

// A field and its "Parcourir..." button on one row.
QWidget* with_browse_button(QLineEdit* field, QPushButton*& button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    button = new QPushButton(QStringLiteral("Parcourir..."));
    layout->addWidget(button);
    return row;
}

bool has_control_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, a signed char would make UTF-8 bytes negative and so below 0x20: the
        // "é" in a host name, bytes C3 A9, would be taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Empty when `text` may go into a protocol line, else the guard's message.
QString control_character_refusal(const std::string& text, const char* field) {
    try {
        validate_no_crlf(text, field);
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

QFileDialog* file_chooser(QWidget* parent, const QString& title, const QString& start) {
    auto* chooser = new QFileDialog(parent, title, start);
    // The chooser is opened without waiting and has no other owner than its parent, so it deletes
    // itself on closing rather than piling up until the dialog goes.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    return chooser;
}

}  // namespace

// The site list is copied out of the store, so additions, edits and deletions stay in the dialog
// until save(). Every tab, the list and the buttons are built before the first show_row(), which
// uses all of them.
SiteManagerDialog::SiteManagerDialog(ConfigStore& store, const std::string& select_id, QWidget* parent)
    : QDialog(parent), _store(store), _sites(*store.sites()) {
    setWindowTitle(QStringLiteral("Gestionnaire de sites"));
    resize(820, 520);

    _tabs = new QTabWidget;
    _tabs->addTab(build_general_tab(), QStringLiteral("Général"));
    _tabs->addTab(build_advanced_tab(), QStringLiteral("Avancé"));
    _tabs->addTab(build_transfer_tab(), QStringLiteral("Paramètres de transfert"));
    _tabs->addTab(build_charset_tab(), QStringLiteral("Jeu de caractères"));

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(build_site_list());
    splitter->addWidget(_tabs);
    splitter->setSizes({260, 560});
    splitter->setStretchFactor(1, 1);  // the form takes what the window gains
    splitter->setChildrenCollapsible(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    if (store.sites_file_unreadable()) {
        auto* notice = warning_notice("sitesFileNotice");
        notice->setText(unreadable_file_notice(store.folder() / "sites.json", QStringLiteral("la liste des sites est vide")));
        notice->show();
        layout->addWidget(notice);
    }
    layout->addWidget(splitter, 1);
    layout->addWidget(build_buttons());
    _connect->setDefault(true);  // Return in a line edit connects; needs the button inside the dialog

    refill_list();
    const auto selected = std::find_if(_sites.begin(), _sites.end(), [&](const Site& s) { return s.id == select_id; });
    // An empty list gives -1, an unknown or empty id gives the first site, and otherwise the
    // position found: the third site gives row 2.
    show_row(_sites.empty() ? -1 : selected == _sites.end() ? 0 : static_cast<int>(selected - _sites.begin()));
}

QWidget* SiteManagerDialog::build_site_list() {
    auto* panel = new QWidget;
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(QStringLiteral("Sélectionner une entrée :")));
    _list = new QListWidget;
    _list->setObjectName(QStringLiteral("siteList"));
    // Runs on the user's selection; refill_list(), go_to_row() and show_row() block this signal
    // while they change the list.
    connect(_list, &QListWidget::currentRowChanged, this, &SiteManagerDialog::on_row_changed);
    column->addWidget(_list, 1);
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Nouveau site"));
    _duplicate = new QPushButton(QStringLiteral("Dupliquer"));
    _delete = new QPushButton(QStringLiteral("Supprimer"));
    connect(add, &QPushButton::clicked, this, &SiteManagerDialog::new_site);
    connect(_duplicate, &QPushButton::clicked, this, &SiteManagerDialog::duplicate_site);
    connect(_delete, &QPushButton::clicked, this, &SiteManagerDialog::delete_site);
    buttons->addWidget(add);
    buttons->addWidget(_duplicate);
    buttons->addWidget(_delete);
    column->addLayout(buttons);
    return panel;
}

QWidget* SiteManagerDialog::build_general_tab() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(6, 6, 6, 6);
    _notice = warning_notice("siteNotice");
    column->addWidget(_notice);

    _general = new QFormLayout;
    column->addLayout(_general);
    column->addStretch();

    _name = line_edit("siteName");
    _protocol = keyed_combo(PROTOCOLS);
    _protocol->setObjectName(QStringLiteral("siteProtocol"));
    // Connected after keyed_combo() has filled the list: adding the first item changes the index,
    // and apply_protocol() would then reach for fields that are not built yet.
    connect(_protocol, &QComboBox::currentIndexChanged, this, &SiteManagerDialog::apply_protocol);
    _host = line_edit("siteHost");
    _port = new QSpinBox;
    _port->setObjectName(QStringLiteral("sitePort"));
    _port->setRange(0, 65535);
    // 0 stands for the protocol's default port and is displayed as a word, so it can't be mistaken
    // for a real port.
    _port->setSpecialValueText(QStringLiteral("défaut"));
    auto* host_row = new QHBoxLayout;
    host_row->addWidget(_host, 1);
    host_row->addWidget(new QLabel(QStringLiteral("Port :")));
    host_row->addWidget(_port);
    _encryption = keyed_combo(FTP_ENCRYPTION);
    _encryption->setObjectName(QStringLiteral("siteEncryption"));
    _auth = new QComboBox;
    _auth->setObjectName(QStringLiteral("siteAuth"));
    // The order matters: is_anonymous() and load_form() take index 1 for "Anonyme". The signal is
    // connected afterwards because apply_auth_type() needs the user and password fields built
    // below.
    _auth->addItems({QStringLiteral("Normale"), QStringLiteral("Anonyme")});
    connect(_auth, &QComboBox::currentIndexChanged, this, &SiteManagerDialog::apply_auth_type);
    _user = line_edit("siteUser");
    _password = make_password_field();
    _password->setObjectName(QStringLiteral("sitePassword"));
    QPushButton* browse_key = nullptr;
    _key_file = line_edit("siteKeyFile");
    _key_file->setPlaceholderText(QStringLiteral("~/.ssh/id_ed25519 (facultatif)"));
    // The wrapper is kept as a member because setRowVisible() finds a form row by the widget that
    // was added to it, and that is the wrapper, not the line edit inside.
    _key_file_row = with_browse_button(_key_file, browse_key);
    browse_key->setObjectName(QStringLiteral("browseKeyFile"));
    connect(browse_key, &QPushButton::clicked, this, &SiteManagerDialog::browse_key_file);
    _key_passphrase = make_password_field();
    _key_passphrase->setObjectName(QStringLiteral("siteKeyPassphrase"));
    _key_passphrase->setPlaceholderText(QStringLiteral("Si la clé est protégée"));
    _agent = new QCheckBox(QStringLiteral("Utiliser l'agent SSH (SSH_AUTH_SOCK)"));
    _agent->setObjectName(QStringLiteral("siteAgent"));
    _comments = new QPlainTextEdit;
    _comments->setObjectName(QStringLiteral("siteComments"));
    _comments->setMaximumHeight(80);

    _general->addRow(QStringLiteral("Nom du site :"), _name);
    _general->addRow(QStringLiteral("Protocole :"), _protocol);
    _general->addRow(QStringLiteral("Hôte :"), host_row);
    _general->addRow(QStringLiteral("Chiffrement :"), _encryption);
    _general->addRow(QStringLiteral("Type d'authentification :"), _auth);
    _general->addRow(QStringLiteral("Identifiant :"), _user);
    _general->addRow(QStringLiteral("Mot de passe :"), _password);
    _general->addRow(QStringLiteral("Clé privée SSH :"), _key_file_row);
    _general->addRow(QStringLiteral("Phrase secrète de la clé :"), _key_passphrase);
    _general->addRow(QString(), _agent);
    _general->addRow(QStringLiteral("Commentaires :"), _comments);
    return page;
}

QWidget* SiteManagerDialog::build_advanced_tab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    QPushButton* browse = nullptr;
    _local_dir = line_edit("siteLocalDir");
    QWidget* local_row = with_browse_button(_local_dir, browse);
    browse->setObjectName(QStringLiteral("browseLocalDir"));
    connect(browse, &QPushButton::clicked, this, &SiteManagerDialog::browse_local_dir);
    _remote_dir = line_edit("siteRemoteDir");
    form->addRow(QStringLiteral("Dossier local par défaut :"), local_row);
    form->addRow(QStringLiteral("Dossier distant par défaut :"), _remote_dir);
    return page;
}

QWidget* SiteManagerDialog::build_transfer_tab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    _passive = new QRadioButton(QStringLiteral("Passif (recommandé)"));
    _passive->setObjectName(QStringLiteral("sitePassive"));
    _active = new QRadioButton(QStringLiteral("Actif"));
    _active->setObjectName(QStringLiteral("siteActive"));
    auto* modes = new QHBoxLayout;
    modes->addWidget(_passive);
    // Radio buttons with the same parent exclude each other, so checking one clears the other, and
    // store_form() needs to read only _passive.
    modes->addWidget(_active);
    modes->addStretch();
    _max_segments = new QSpinBox;
    _max_segments->setObjectName(QStringLiteral("siteMaxSegments"));
    _max_segments->setRange(0, 32);
    // 0 means that the site sets no limit of its own and the global setting applies.
    _max_segments->setSpecialValueText(QStringLiteral("Valeur globale"));
    form->addRow(QStringLiteral("Mode de transfert :"), modes);
    form->addRow(QStringLiteral("Connexions Zuvex max par fichier :"), _max_segments);
    return page;
}

QWidget* SiteManagerDialog::build_charset_tab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    _encoding = new QComboBox;
    _encoding->setObjectName(QStringLiteral("siteEncoding"));
    // Editable, so a charset outside the four suggestions can be typed and a stored one can be
    // displayed.
    _encoding->setEditable(true);
    _encoding->addItems({QStringLiteral("utf-8"), QStringLiteral("latin-1"), QStringLiteral("cp1252"),
                         QStringLiteral("cp850")});
    form->addRow(QStringLiteral("Jeu de caractères du serveur :"), _encoding);
    return page;
}

QWidget* SiteManagerDialog::build_buttons() {
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    _connect = new QPushButton(QStringLiteral("Connexion"));
    auto* ok = new QPushButton(QStringLiteral("OK"));
    auto* cancel = new QPushButton(QStringLiteral("Annuler"));
    connect(_connect, &QPushButton::clicked, this, &SiteManagerDialog::connect_site);
    connect(ok, &QPushButton::clicked, this, &SiteManagerDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &SiteManagerDialog::reject);
    row->addWidget(_connect);
    row->addWidget(ok);
    row->addWidget(cancel);
    return bar;
}

// ---- the list and the form ------------------------------------------------------------------

void SiteManagerDialog::refill_list() {
    // Clearing the list changes its current row; unblocked, that would run on_row_changed() in the
    // middle of the rebuild. No row is selected afterwards, so callers follow up with show_row()
    // or go_to_row().
    const QSignalBlocker quiet(_list);
    _list->clear();
    for (const Site& site : _sites)
        _list->addItem(new QListWidgetItem(std_icon(this, QStyle::SP_DriveNetIcon), QString::fromStdString(site.name)));
}

// The form is stored first because show_row() overwrites it. False means that the input was
// refused and nothing moved.
bool SiteManagerDialog::go_to_row(int row) {
    if (!store_form()) return false;
    {
        const QSignalBlocker quiet(_list);
        _list->setCurrentRow(row);
    }
    show_row(row);
    return true;
}

void SiteManagerDialog::on_row_changed(int row) {
    // The list has already moved to the new row when this runs, while the form still holds the old
    // site at _current.
    if (store_form()) {
        show_row(row);
        return;
    }
    // The form stays on the site whose input must be corrected first.
    const QSignalBlocker quiet(_list);
    // Puts the selection back where the form is. The blocker prevents this from starting another
    // store and a second warning.
    _list->setCurrentRow(_current);
}

// Loads a site without storing the form first, so whatever was typed is lost; go_to_row() is the
// way to keep it. Any index outside the list, -1 included, leaves the dialog with no current site
// and editing disabled.
void SiteManagerDialog::show_row(int row) {
    _current = -1;  // loading the form writes nothing back
    const bool valid = row >= 0 && row < static_cast<int>(_sites.size());
    if (valid) {
        {
            const QSignalBlocker quiet(_list);
            _list->setCurrentRow(row);
        }
        load_form(_sites[row]);
        // Set only once the form is completely loaded, so _current never points at a site whose
        // values are half in the controls.
        _current = row;
    } else {
        _notice->hide();
    }
    set_editing_enabled(valid);
}

// Fills every control, including those that the protocol disables or hides. Values that the
// controls can't represent are replaced, and each replacement adds a line to the notice, because
// the next store_form() saves what is shown.
void SiteManagerDialog::load_form(const Site& site) {
    QStringList problems;
    _name->setText(QString::fromStdString(site.name));
    if (!select_key(_protocol, site.protocol))
        problems << QStringLiteral("Le protocole « %1 » de ce site est inconnu : « %2 » est sélectionné et sera enregistré.")
                        .arg(QString::fromStdString(site.protocol), _protocol->currentText());
    _host->setText(QString::fromStdString(site.host));
    const bool port_valid = site.port >= 0 && site.port <= 65535;
    // Checked before it is set, since the spin box would silently cut 70000 to 65535, a plausible
    // but wrong port. It becomes 0, the default, and the notice names the original number.
    _port->setValue(port_valid ? site.port : 0);
    if (!port_valid)
        problems << QStringLiteral("Le port %1 de ce site est invalide (de 1 à 65535) : « défaut » est affiché et sera enregistré.")
                        .arg(site.port);
    if (!select_key(_encryption, site.encryption))
        problems << QStringLiteral("Le chiffrement « %1 » de ce site est inconnu : « %2 » est sélectionné et sera enregistré.")
                        .arg(QString::fromStdString(site.encryption), _encryption->currentText());
    _auth->setCurrentIndex(site.anonymous ? 1 : 0);
    _user->setText(QString::fromStdString(site.user));
    _password->setText(QString::fromStdString(site.password));
    _key_file->setText(QString::fromStdString(site.ssh_key_file));
    _key_passphrase->setText(QString::fromStdString(site.ssh_key_passphrase));
    _agent->setChecked(site.ssh_agent);
    _comments->setPlainText(QString::fromStdString(site.comments));
    _local_dir->setText(QString::fromStdString(site.local_dir));
    _remote_dir->setText(QString::fromStdString(site.remote_dir));
    (site.passive ? _passive : _active)->setChecked(true);
    _max_segments->setValue(site.max_segments);
    _encoding->setCurrentText(QString::fromStdString(site.encoding));
    _notice->setText(problems.join(QLatin1Char('\n')));
    _notice->setVisible(!problems.isEmpty());
    // Called directly because the combo boxes signal only a changed index: going from one SFTP
    // site to another would not trigger them.
    apply_protocol();
    apply_auth_type();
}

// "Nouveau site", OK and Annuler are left alone, so an empty list can still be filled, saved or
// abandoned.
void SiteManagerDialog::set_editing_enabled(bool enabled) {
    _tabs->setEnabled(enabled);
    _connect->setEnabled(enabled);
    _duplicate->setEnabled(enabled);
    _delete->setEnabled(enabled);
}

std::string SiteManagerDialog::selected_protocol() const {
    return _protocol->currentData().toString().toStdString();
}

bool SiteManagerDialog::is_anonymous() const {
    return _auth->currentIndex() == 1;
}

void SiteManagerDialog::apply_protocol() {
    const std::string protocol = selected_protocol();
    // The encryption choice applies to plain "ftp" alone, while the passive and active modes apply
    // to all three FTP codes. Disabled controls keep their values, and store_form() still saves
    // them.
    _encryption->setEnabled(protocol == "ftp");
    _passive->setEnabled(is_ftp_family(protocol));
    _active->setEnabled(is_ftp_family(protocol));
    const FieldHints& hints = hints_for(protocol);
    _host->setPlaceholderText(QString::fromUtf8(hints.host));
    _user->setPlaceholderText(QString::fromUtf8(hints.user));
    _password->setPlaceholderText(QString::fromUtf8(hints.password));
    _remote_dir->setPlaceholderText(QString::fromUtf8(hints.remote_dir));
    // Key files and the agent mean something to SSH sites only.
    const bool ssh = is_ssh(protocol);
    // Hidden rather than emptied: a key file chosen for SFTP is still there after switching to FTP
    // and back.
    _general->setRowVisible(_key_file_row, ssh);
    _general->setRowVisible(_key_passphrase, ssh);
    _general->setRowVisible(_agent, ssh);
}

void SiteManagerDialog::apply_auth_type() {
    // Greyed out, not cleared: switching back to "Normale" finds them as they were.
    _user->setEnabled(!is_anonymous());
    _password->setEnabled(!is_anonymous());
}

// Checks what store_form() would save, without changing anything, and returns the first message or
// an empty string. The fallbacks here must stay the same as there, otherwise a value could be
// stored that was never checked.
QString SiteManagerDialog::refusal() const {
    HostInput parsed;
    try {
        parsed = parse_host_input(_host->text().toStdString(), selected_protocol(), _port->value());
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    }
    // An empty host passes: an unfinished site can be saved, and connect_site() is what insists on
    // a host.
    if (!parsed.host.empty()) {
        // Tested before validate_host(), so a host with control characters gets its own message,
        // with the text passed through quoted().
        if (has_control_character(parsed.host))
            return QStringLiteral("Nom d'hôte invalide : %1").arg(QString::fromStdString(zuvex::quoted(std::string_view(parsed.host))));
        try {
            validate_host(parsed.host);
        } catch (const std::exception& error) {
            return QString::fromStdString(error.what());
        }
    }
    // A filled field wins over what was found in the host text. With "bob" in the URL and "alice"
    // typed as user, "alice" is checked and stored.
    const std::string user = trimmed(_user).empty() ? parsed.user : trimmed(_user);
    const std::string password = _password->text().isEmpty() ? parsed.password : _password->text().toStdString();
    const std::string remote_dir = trimmed(_remote_dir).empty() ? parsed.remote_dir : trimmed(_remote_dir);
    // Pointers let one loop cover three strings without copying them.
    for (const auto& [value, field] : {std::pair{&user, "user"}, {&password, "password"}, {&remote_dir, "path"}}) {
        if (QString message = control_character_refusal(*value, field); !message.isEmpty()) return message;
    }
    return {};
}

// Writes the form into _sites[_current]. True means the form may be left, which includes having no
// current site; false means a warning is up and the site is unchanged. The id is not touched, so
// the site remains the same entry.
bool SiteManagerDialog::store_form() {
    if (_current < 0) return true;
    if (const QString message = refusal(); !message.isEmpty()) {
        show_warning(this, message);
        return false;
    }
    // Needs no try block: refusal() has just parsed the same text, protocol and port without an
    // exception.
    const HostInput parsed = parse_host_input(_host->text().toStdString(), selected_protocol(), _port->value());
    Site& site = _sites[_current];
    // Taken from the parser, not from the list, since the typed host text may name another
    // protocol.
    site.protocol = parsed.protocol;
    site.host = parsed.host;
    site.port = parsed.port;
    // A blank name falls back to the host, then to "Sans nom", so the list never shows an empty
    // row. The host must therefore be stored before the name.
    site.name = !trimmed(_name).empty() ? trimmed(_name) : !site.host.empty() ? site.host : "Sans nom";
    site.encryption = _encryption->currentData().toString().toStdString();
    site.anonymous = is_anonymous();
    site.user = !trimmed(_user).empty() ? trimmed(_user) : parsed.user;
    // Only a completely empty field takes the password from the URL; spaces count as part of a
    // password and are kept.
    site.password = !_password->text().isEmpty() ? _password->text().toStdString() : parsed.password;
    site.comments = _comments->toPlainText().toStdString();
    site.local_dir = trimmed(_local_dir);
    site.remote_dir = !trimmed(_remote_dir).empty() ? trimmed(_remote_dir) : parsed.remote_dir;
    site.passive = _passive->isChecked();
    site.max_segments = _max_segments->value();
    const std::string encoding = _encoding->currentText().trimmed().toStdString();
    site.encoding = encoding.empty() ? "utf-8" : encoding;
    site.ssh_key_file = trimmed(_key_file);
    site.ssh_key_passphrase = _key_passphrase->text().toStdString();
    site.ssh_agent = _agent->isChecked();

    // The form shows what was stored, so storing it again changes nothing: the user, password
    // and folder found in a typed URL land in their own fields.
    const int current = std::exchange(_current, -1);
    _host->setText(QString::fromStdString(site.host));
    if (site.port != 0) _port->setValue(site.port);
    // A changed protocol also runs apply_protocol() through the signal, which updates the visible
    // rows. The notice can go, because the replacements it announced are now stored.
    if (select_key(_protocol, site.protocol)) _notice->hide();
    _name->setText(QString::fromStdString(site.name));
    _user->setText(QString::fromStdString(site.user));
    _password->setText(QString::fromStdString(site.password));
    _remote_dir->setText(QString::fromStdString(site.remote_dir));
    _list->item(current)->setText(QString::fromStdString(site.name));
    _current = current;
    return true;
}

// ---- buttons ---------------------------------------------------------------------------------

void SiteManagerDialog::new_site() {
    // The current form is stored before anything is added: if its input is refused, no empty site
    // appears.
    if (!store_form()) return;
    Site site;
    // Numbered from the list size: with three sites the new one is called "Nouveau site 4".
    site.name = "Nouveau site " + std::to_string(_sites.size() + 1);
    _sites.push_back(std::move(site));
    refill_list();
    // go_to_row() stores the previous form a second time. That is harmless, since it already shows
    // exactly what was stored.
    go_to_row(static_cast<int>(_sites.size()) - 1);
    // The name field is on the first tab, which must be in front for the focus to reach it.
    _tabs->setCurrentIndex(0);
    _name->setFocus();
    _name->selectAll();
}

void SiteManagerDialog::duplicate_site() {
    // _current needs its own test, because store_form() also returns true when there is no site.
    // Storing first means the copy includes what was just typed.
    if (_current < 0 || !store_form()) return;
    Site copy = _sites[_current].copy();
    // Sites are looked up by id, both on opening and on deletion; a shared id would make the copy
    // and the original indistinguishable.
    copy.id = new_site_id();
    copy.name += " (copie)";
    _sites.push_back(std::move(copy));
    refill_list();
    go_to_row(static_cast<int>(_sites.size()) - 1);
}

void SiteManagerDialog::delete_site() {
    if (_current < 0) return;
    // The answer comes later, through finished(), so the site is remembered by id rather than by
    // an index or reference into _sites.
    const std::string id = _sites[_current].id;
    // The question uses the name as currently typed, even if not stored yet, and the stored name
    // if the field is blank.
    const QString name = _name->text().trimmed().isEmpty() ? QString::fromStdString(_sites[_current].name)
                                                           : _name->text().trimmed();
    QMessageBox* question = show_message(this, QMessageBox::Question, QStringLiteral("Supprimer"),
                                         QStringLiteral("Supprimer le site « %1 » ?").arg(name),
                                         QMessageBox::Yes | QMessageBox::No);
    // The box is already open, but open() doesn't wait, so the buttons can still get French labels
    // and "Non" can become the default.
    question->button(QMessageBox::Yes)->setText(QStringLiteral("Oui"));
    question->button(QMessageBox::No)->setText(QStringLiteral("Non"));
    question->setDefaultButton(QMessageBox::No);
    connect(question, &QMessageBox::finished, this, [this, question, id](int) {
        if (question->clickedButton() != question->button(QMessageBox::Yes)) return;
        const auto doomed = std::find_if(_sites.begin(), _sites.end(), [&](const Site& s) { return s.id == id; });
        if (doomed == _sites.end()) return;
        // With A, B and C and B deleted, index 1 now means C; left in place, _current would tie
        // B's form to C. The deleted site's input is dropped, not stored.
        _current = -1;
        _sites.erase(doomed);
        refill_list();
        // Goes straight to the first remaining site. The deletion reaches the store only when
        // save() runs.
        show_row(_sites.empty() ? -1 : 0);
    });
}

// Shared by OK and Connexion. False means that the user has been shown a warning and the dialog
// must stay open, either because the form was refused or because the file could not be written.
bool SiteManagerDialog::save() {
    if (!store_form()) return false;
    const auto before = _store.sites();
    // save_sites() takes no list, so the edited one must be put into the store before writing.
    _store.set_sites(_sites);
    try {
        _store.save_sites();
    } catch (const std::exception& error) {
        // Nothing half-done: the program keeps the list the file still holds.
        _store.set_sites(*before);
        show_warning(this, QStringLiteral("Impossible d'enregistrer les sites : %1").arg(QString::fromStdString(error.what())));
        return false;
    }
    return true;
}

void SiteManagerDialog::accept() {
    if (save()) QDialog::accept();
}

void SiteManagerDialog::connect_site() {
    if (!save()) return;
    // Tested after saving, so a missing host stops the connection but the edited list is already
    // on disk.
    if (_current < 0 || _sites[_current].host.empty()) {
        show_warning(this, QStringLiteral("Veuillez indiquer un hôte."));
        return;
    }
    // The receiver gets its own copy of the site, emitted before the dialog closes.
    Q_EMIT connect_requested(_sites[_current].copy());
    QDialog::accept();
}

void SiteManagerDialog::browse_local_dir() {
    QFileDialog* chooser = file_chooser(this, QStringLiteral("Dossier local"), _local_dir->text().trimmed());
    chooser->setObjectName(QStringLiteral("localDirChooser"));
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    // fileSelected() comes only when a folder is confirmed; cancelling leaves the field as it was.
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& folder) { _local_dir->setText(QDir::toNativeSeparators(folder)); });
    chooser->open();
}

void SiteManagerDialog::browse_key_file() {
    QString start = _key_file->text().trimmed();
    // With no path typed, the chooser starts in the user's .ssh folder; otherwise it starts from
    // the path in the field.
    if (start.isEmpty()) start = QDir::home().filePath(QStringLiteral(".ssh"));
    QFileDialog* chooser = file_chooser(this, QStringLiteral("Clé privée SSH"), start);
    chooser->setObjectName(QStringLiteral("keyFileChooser"));
    chooser->setFileMode(QFileDialog::ExistingFile);
    // Key files usually have no extension; the hidden ~/.ssh must be reachable.
    chooser->setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& file) { _key_file->setText(file); });
    chooser->open();
}

}  // namespace zuvex
