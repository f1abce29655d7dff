#pragma once
#include <QMainWindow>

namespace zuvex {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace zuvex
