#pragma once
// The quick-connect bar: host (or a whole URL), user, password, port, protocol, and for SSH
// protocols a key file and the agent switch. It turns what was typed into a site, or into the
// reason it cannot be used; connecting is the window's business.
#include <optional>
#include <string>

#include <QMessageBox>
#include <QString>
#include <QWidget>

#include "config/settings.h"
#include "config/site.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace zuvex {

// What the bar's fields give: a site to connect to, or a message to show instead.
struct QuickConnectInput {
    std::optional<Site> site;
    QString refusal;
    QMessageBox::Icon icon = QMessageBox::Information;
};

class QuickConnectBar final : public QWidget {
    Q_OBJECT
public:
    explicit QuickConnectBar(QWidget* parent = nullptr);

    // Reads the fields and writes back what a pasted URL held (host, user when the field was
    // empty, port, protocol). Host text with control characters, a port above 65535 or an
    // unusable host give the guard's message and change nothing.
    QuickConnectInput take_input();
    // Fills the bar from a history entry; the password field is emptied and gets the focus.
    void apply_history(const QuickConnectEntry& entry);

    QString protocol_key() const;
    // The entry of `key`, or the first one when the list does not offer it.
    void select_protocol(const QString& key);

    QLineEdit* host_field() const { return _host; }
    QLineEdit* user_field() const { return _user; }
    QLineEdit* password_field() const { return _password; }
    QSpinBox* port_box() const { return _port; }
    QComboBox* protocol_box() const { return _protocol; }
    QLineEdit* key_file_field() const { return _key_file; }
    QCheckBox* agent_box() const { return _agent; }
    QPushButton* connect_button() const { return _connect; }
    QToolButton* history_button() const { return _history; }

Q_SIGNALS:
    void connect_requested();

private:
    void show_ssh_fields();
    void choose_key_file();

    QLineEdit* _host;
    QLineEdit* _user;
    QLineEdit* _password;
    QSpinBox* _port;
    QComboBox* _protocol;
    QWidget* _ssh_fields;
    QLineEdit* _key_file;
    QCheckBox* _agent;
    QPushButton* _connect;
    QToolButton* _history;
};

}  // namespace zuvex
