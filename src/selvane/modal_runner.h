// The one place that runs modal loops: the application, a dialog, a popup menu
// and message boxes. Tests replace the hooks to answer a dialog or pick a menu
// entry without a real modal loop.
#pragma once

#include <QMessageBox>
#include <QPoint>

#include <functional>

class QApplication;
class QDialog;
class QMenu;
class QAction;
class QWidget;

int exec_app(QApplication &app);
int exec_dialog(QDialog *dialog);
QAction *exec_menu(QMenu *menu, const QPoint &pos, QAction *action = nullptr);

// A ready-made message box run through exec_dialog; returns the button chosen.
QMessageBox::StandardButton message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                        const QString &text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

using AppHook = std::function<int(QApplication &)>;
using DialogHook = std::function<int(QDialog *)>;
using MenuHook = std::function<QAction *(QMenu *, const QPoint &, QAction *)>;

// Installs a hook for as long as the object lives, restoring the previous one.
template <typename Hook> class ScopedHook {
public:
    explicit ScopedHook(Hook hook);
    ~ScopedHook();
    ScopedHook(const ScopedHook &) = delete;
    ScopedHook &operator=(const ScopedHook &) = delete;

private:
    Hook previous_;
};

using ScopedAppHook = ScopedHook<AppHook>;
using ScopedDialogHook = ScopedHook<DialogHook>;
using ScopedMenuHook = ScopedHook<MenuHook>;

extern template class ScopedHook<AppHook>;
extern template class ScopedHook<DialogHook>;
extern template class ScopedHook<MenuHook>;
