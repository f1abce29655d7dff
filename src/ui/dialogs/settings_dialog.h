#pragma once
// "Paramètres": every option of the settings record a user edits, in three tabs. It reads the
// store's current settings when built; OK publishes a copy with every control written back and
// saves it through the store (atomic write), then closes as accepted. Annuler, Escape and
// closing write nothing. Shown with open(); the window reacts to accepted().
#include <QDialog>

#include "config/settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace zuvex {

class ConfigStore;

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(ConfigStore& store, QWidget* parent = nullptr);

    // `base` with every control written into its setting; fields the dialog does not show are
    // taken from `base` unchanged.
    Settings edited(Settings base) const;

    void accept() override;

private:
    QWidget* build_transfers_tab(const Settings& s);
    QWidget* build_boost_tab(const Settings& s);
    QWidget* build_connection_tab(const Settings& s);
    // A message for input the program cannot use, or empty.
    QString refusal(const Settings& edited) const;

    ConfigStore& _store;

    QSpinBox* _max_concurrent_transfers = nullptr;
    QComboBox* _overwrite_action = nullptr;
    QSpinBox* _speed_limit_down_kbs = nullptr;
    QSpinBox* _speed_limit_up_kbs = nullptr;
    QSpinBox* _retries = nullptr;
    QCheckBox* _preserve_timestamps = nullptr;

    QCheckBox* _zuvex_enabled = nullptr;
    QSpinBox* _zuvex_initial_segments = nullptr;
    QSpinBox* _zuvex_max_segments = nullptr;
    QSpinBox* _zuvex_min_size_mb = nullptr;
    QSpinBox* _zuvex_min_split_mb = nullptr;
    QCheckBox* _zuvex_dynamic_split = nullptr;
    QCheckBox* _zuvex_adaptive = nullptr;
    QCheckBox* _zuvex_segmented_upload = nullptr;
    QComboBox* _zuvex_socket_buffer_kb = nullptr;
    QComboBox* _zuvex_chunk_kb = nullptr;
    QCheckBox* _zuvex_tls_session_reuse = nullptr;
    QCheckBox* _zuvex_mode_z = nullptr;
    QCheckBox* _zuvex_tcp_keepalive = nullptr;

    QSpinBox* _timeout = nullptr;
    QSpinBox* _keepalive_interval = nullptr;
    QCheckBox* _show_hidden_local = nullptr;
    QComboBox* _proxy_type = nullptr;
    QLineEdit* _proxy_host = nullptr;
    QSpinBox* _proxy_port = nullptr;
    QLineEdit* _proxy_user = nullptr;
    QLineEdit* _proxy_password = nullptr;
};

}  // namespace zuvex
