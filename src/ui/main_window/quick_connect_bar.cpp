/*
 * Builds the row of connection fields and turns their content into a Site or a message saying why
 * it cannot be used. The protocol table, cut down to what the session factory implements, fills
 * the combo box, whose item data carries the key that the rest of the code compares. Enter in the
 * main fields or the button only emits connect_requested(). take_input() then parses the host
 * text, runs the checks, and only after the last of them writes back to the widgets, so a refused
 * input leaves the bar as the user typed it.
 */
#include "main_window/quick_connect_bar.h"

#include <algorithm>
#include <array>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "config/host_input.h"
#include "dialogs/password_field.h"
#include "security/guards.h"
#include "sessions/factory/session_factory.h"

namespace zuvex {

namespace {

// The label is what the user reads; the key is stored as the item's data and ends up in
// Site::protocol.
struct ProtocolEntry {
    const char* label;
    const char* key;
};

// The order is the order of the list, and the first implemented entry is also the fallback of
// select_protocol(). Keep the array size equal to the number of rows: a missing row would leave
// null pointers that the constructor passes on as strings.
constexpr std::array<ProtocolEntry, 10> PROTOCOL_ENTRIES{{
    {"FTP (FTPS auto)", "ftp"},
    {"FTPS explicite", "ftps_explicit"},
    {"FTPS implicite", "ftps_implicit"},
    {"SFTP (SSH)", "sftp"},
    {"SCP (SSH)", "scp"},
    {"WebDAVS (HTTPS 443)", "webdavs"},
    {"WebDAV (HTTP 80)", "webdav"},
    {"Amazon S3 / R2 / MinIO", "s3"},
    {"SMB / CIFS (Windows/NAS)", "smb"},
    {"Azure Blob Storage", "azure"},
}};

bool implemented(std::string_view key) {
    const auto& keys = implemented_protocols();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Decides both whether the SSH fields are visible and whether take_input() copies them into the
// site, so the two cannot disagree.
bool is_ssh(const QString& key) {
    return key == QLatin1String("sftp") || key == QLatin1String("scp");
}

// The copy is made while the temporary from toStdString() still lives, so the result does not
// depend on it.
std::string trimmed(const QLineEdit* field) {
    return std::string(trim_blanks(field->text().toStdString()));
}

// The guard's message when a value may not reach a protocol line, else empty.
QString refusal_of(const std::string& value, const char* field) {
    try {
        validate_no_crlf(value, field);
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

// Made without a parent: the layout it is added to gives it one, and with that an owner.
QLabel* label(const char* text) {
    return new QLabel(QString::fromUtf8(text));
}

}  // namespace

QuickConnectBar::QuickConnectBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("quickconnect"));
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);

    _host = new QLineEdit;
    _host->setObjectName(QStringLiteral("qcHost"));
    _host->setPlaceholderText(QStringLiteral("ftp.exemple.com ou sftp://..."));
    _user = new QLineEdit;
    _user->setObjectName(QStringLiteral("qcUser"));
    _password = make_password_field();
    _password->setObjectName(QStringLiteral("qcPassword"));
    _port = new QSpinBox;
    _port->setObjectName(QStringLiteral("qcPort"));
    // 0 stands for "no port typed". The special text shows it as a blank; it is one space because
    // Qt takes an empty text as "no special text" and would show the 0.
    _port->setRange(0, 65535);
    _port->setSpecialValueText(QStringLiteral(" "));
    _port->setFixedWidth(70);
    _protocol = new QComboBox;
    _protocol->setObjectName(QStringLiteral("qcProtocol"));
    for (const ProtocolEntry& entry : PROTOCOL_ENTRIES) {
        if (implemented(entry.key)) _protocol->addItem(QString::fromUtf8(entry.label), QString::fromUtf8(entry.key));
    }

    // The SSH fields share one container, so that a single setVisible() shows or hides them with
    // their labels.
    _ssh_fields = new QWidget;
    auto* ssh_row = new QHBoxLayout(_ssh_fields);
    ssh_row->setContentsMargins(0, 0, 0, 0);
    _key_file = new QLineEdit;
    _key_file->setObjectName(QStringLiteral("qcKeyFile"));
    _key_file->setPlaceholderText(QStringLiteral("aucune"));
    _key_file->setToolTip(QStringLiteral("Fichier de clé privée SSH (OpenSSH ou PEM)"));
    auto* browse = new QToolButton;
    browse->setText(QStringLiteral("..."));
    browse->setToolTip(QStringLiteral("Choisir le fichier de clé"));
    _agent = new QCheckBox(QStringLiteral("Agent SSH"));
    _agent->setObjectName(QStringLiteral("qcAgent"));
    _agent->setToolTip(QStringLiteral("Proposer les clés de l'agent SSH"));
    ssh_row->addWidget(label("Clé :"));
    ssh_row->addWidget(_key_file, 1);
    ssh_row->addWidget(browse);
    ssh_row->addWidget(_agent);

    _connect = new QPushButton(QStringLiteral("Connexion rapide"));
    _connect->setObjectName(QStringLiteral("qcButton"));
    _history = new QToolButton;
    _history->setObjectName(QStringLiteral("qcHistory"));
    _history->setArrowType(Qt::DownArrow);
    _history->setToolTip(QStringLiteral("Historique des connexions rapides"));
    _history->setPopupMode(QToolButton::InstantPopup);

    row->addWidget(label("Hôte :"));
    row->addWidget(_host, 3);
    row->addWidget(label("Identifiant :"));
    row->addWidget(_user, 2);
    row->addWidget(label("Mot de passe :"));
    row->addWidget(_password, 2);
    row->addWidget(label("Port :"));
    row->addWidget(_port);
    row->addWidget(_protocol);
    row->addWidget(_ssh_fields, 2);
    row->addWidget(_connect);
    row->addWidget(_history);

    for (QLineEdit* field : {_host, _user, _password})
        connect(field, &QLineEdit::returnPressed, this, &QuickConnectBar::connect_requested);
    connect(_connect, &QPushButton::clicked, this, &QuickConnectBar::connect_requested);
    // Connected after the list was filled, so the selection made by the first addItem() goes
    // unnoticed; the direct call below sets the initial visibility.
    connect(_protocol, &QComboBox::currentIndexChanged, this, &QuickConnectBar::show_ssh_fields);
    connect(browse, &QToolButton::clicked, this, &QuickConnectBar::choose_key_file);
    show_ssh_fields();
}

QString QuickConnectBar::protocol_key() const {
    return _protocol->currentData().toString();
}

// findData() gives -1 for a key the list does not offer, and setCurrentIndex(-1) would leave the
// box with no selection, hence index 0.
void QuickConnectBar::select_protocol(const QString& key) {
    const int index = _protocol->findData(key);
    _protocol->setCurrentIndex(index < 0 ? 0 : index);
}

void QuickConnectBar::show_ssh_fields() {
    _ssh_fields->setVisible(is_ssh(protocol_key()));
}

// open() returns at once and the dialog deletes itself when closed. Cancelling emits no
// fileSelected, so the field then keeps its text. Hidden entries are included because key files
// often sit in dot folders.
void QuickConnectBar::choose_key_file() {
    auto* chooser = new QFileDialog(this, QStringLiteral("Fichier de clé SSH"), QDir::homePath() + QStringLiteral("/.ssh"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    connect(chooser, &QFileDialog::fileSelected, _key_file, &QLineEdit::setText);
    chooser->open();
}

QuickConnectInput QuickConnectBar::take_input() {
    const std::string host_text(trim_blanks(_host->text().toStdString()));
    if (host_text.empty()) return {std::nullopt, QStringLiteral("Veuillez indiquer un hôte."), QMessageBox::Information};
    HostInput parsed;
    try {
        // The protocol and port now in the bar go in with the text, so what comes out in `parsed`
        // is already the combined result used below.
        parsed = parse_host_input(host_text, protocol_key().toStdString(), _port->value());
    } catch (const std::exception& error) {
        return {std::nullopt, QString::fromStdString(error.what()), QMessageBox::Warning};
    }
    if (parsed.host.empty())
        return {std::nullopt, QStringLiteral("Veuillez indiquer un hôte valide."), QMessageBox::Information};
    // The cast matters where char is signed: the first UTF-8 byte of "é", 0xC3, would be -61,
    // below 0x20, and be taken for a control character.
    const bool control = std::any_of(parsed.host.begin(), parsed.host.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control)
        return {std::nullopt, QStringLiteral("Nom d'hôte invalide : %1").arg(QString::fromStdString(zuvex::quoted(std::string_view(parsed.host)))),
                QMessageBox::Warning};
    try {
        validate_host(parsed.host);
    } catch (const std::exception& error) {
        return {std::nullopt, QString::fromStdString(error.what()), QMessageBox::Warning};
    }
    // What is typed in the fields wins over what the host text held. The user name is trimmed; the
    // password is taken exactly as typed, since blanks may belong to it.
    const std::string user = trimmed(_user).empty() ? parsed.user : trimmed(_user);
    const std::string password = _password->text().isEmpty() ? parsed.password : _password->text().toStdString();
    const std::string key_file = trimmed(_key_file);
    // Each value is checked, the key file even when the protocol is not SSH, and the first refusal
    // ends the call. The pairs hold pointers, so the password is not copied for the check.
    for (const auto& [value, field] : {std::pair{&user, "user"}, {&password, "password"}, {&parsed.remote_dir, "path"},
                                       {&key_file, "ssh_key_file"}}) {
        if (QString message = refusal_of(*value, field); !message.isEmpty())
            return {std::nullopt, message, QMessageBox::Warning};
    }

    // No return with a refusal may follow this point, as the widgets change from here on. A
    // password or folder found in the host text goes into the site but is not written to the bar.
    _host->setText(QString::fromStdString(parsed.host));
    if (!user.empty() && _user->text().trimmed().isEmpty()) _user->setText(QString::fromStdString(user));
    if (parsed.port != 0) _port->setValue(parsed.port);
    select_protocol(QString::fromStdString(parsed.protocol));

    Site site;
    site.name = site.host = parsed.host;
    site.port = parsed.port;
    site.protocol = parsed.protocol;
    site.user = user;
    site.password = password;
    site.anonymous = user.empty();
    site.remote_dir = parsed.remote_dir;
    // Text left in the hidden fields stays out of the site: a key file chosen under SFTP is not
    // used after switching to FTP.
    if (is_ssh(QString::fromStdString(site.protocol))) {
        site.ssh_key_file = key_file;
        site.ssh_agent = _agent->isChecked();
    }
    return {std::move(site), {}, QMessageBox::Information};
}

// An entry without a protocol is treated as FTP, and port 0 shows as blank. Selecting the protocol
// also updates the SSH fields through the combo box's signal.
void QuickConnectBar::apply_history(const QuickConnectEntry& entry) {
    _host->setText(QString::fromStdString(entry.host));
    _user->setText(QString::fromStdString(entry.user));
    _port->setValue(entry.port);
    select_protocol(QString::fromStdString(entry.protocol.empty() ? "ftp" : entry.protocol));
    _password->clear();
    _password->setFocus();
}

}  // namespace zuvex
