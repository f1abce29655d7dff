#pragma once
// "Gestionnaire de sites": the saved sites on the left, the selected site's profile in four tabs
// on the right. It edits copies of the store's sites and writes them back only on OK or
// Connexion (one atomic write of the sites file); Annuler, Escape and closing discard every
// change. A connected session keeps the copy it was started with, so an edit takes effect at the
// next connection. Shown with open(); Connexion emits connect_requested().
#include <string>
#include <vector>

#include <QDialog>

#include "config/site.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace zuvex {

class ConfigStore;

class SiteManagerDialog final : public QDialog {
    Q_OBJECT
public:
    // Selects the site whose id is `select_id` (the connected site), else the first one.
    SiteManagerDialog(ConfigStore& store, const std::string& select_id, QWidget* parent = nullptr);

    // The working list, as the form last stored it.
    const std::vector<Site>& working_sites() const { return _sites; }

    void accept() override;

Q_SIGNALS:
    // Connexion: a copy of the selected site, after the list was saved.
    void connect_requested(const zuvex::Site& site);

private:
    QWidget* build_site_list();
    QWidget* build_general_tab();
    QWidget* build_advanced_tab();
    QWidget* build_transfer_tab();
    QWidget* build_charset_tab();
    QWidget* build_buttons();

    void refill_list();
    // Stores the form, then shows `row` (outside the list: no site). False when the form holds
    // input the program cannot use; the user has been told and nothing changed.
    bool go_to_row(int row);
    void on_row_changed(int row);
    void show_row(int row);
    void load_form(const Site& site);
    void set_editing_enabled(bool enabled);
    void apply_protocol();
    void apply_auth_type();
    // Empty when the form can be stored, else what is wrong with it.
    QString refusal() const;
    bool store_form();
    bool save();

    void new_site();
    void duplicate_site();
    void delete_site();
    void connect_site();
    void browse_local_dir();
    void browse_key_file();

    std::string selected_protocol() const;
    bool is_anonymous() const;

    ConfigStore& _store;
    std::vector<Site> _sites;
    int _current = -1;

    QListWidget* _list = nullptr;
    QPushButton* _duplicate = nullptr;
    QPushButton* _delete = nullptr;
    QTabWidget* _tabs = nullptr;
    QLabel* _notice = nullptr;
    QFormLayout* _general = nullptr;
    QLineEdit* _name = nullptr;
    QComboBox* _protocol = nullptr;
    QLineEdit* _host = nullptr;
    QSpinBox* _port = nullptr;
    QComboBox* _encryption = nullptr;
    QComboBox* _auth = nullptr;
    QLineEdit* _user = nullptr;
    QLineEdit* _password = nullptr;
    QWidget* _key_file_row = nullptr;
    QLineEdit* _key_file = nullptr;
    QLineEdit* _key_passphrase = nullptr;
    QCheckBox* _agent = nullptr;
    QPlainTextEdit* _comments = nullptr;
    QLineEdit* _local_dir = nullptr;
    QLineEdit* _remote_dir = nullptr;
    QRadioButton* _passive = nullptr;
    QRadioButton* _active = nullptr;
    QSpinBox* _max_segments = nullptr;
    QComboBox* _encoding = nullptr;
    QPushButton* _connect = nullptr;
};

}  // namespace zuvex
