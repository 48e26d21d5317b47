/*
 * Each exec function looks in the process-wide slot for its kind of loop and calls the hook held
 * there, or Qt's own exec when the slot is empty. Message boxes go through exec_dialog, so a
 * dialog hook answers them too. ScopedHook swaps a slot's content and puts it back.
 */
#include "modal_runner.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>

namespace {
AppHook &app_hook() {
    static AppHook h;
    return h;
}
DialogHook &dialog_hook() {
    static DialogHook h;
    return h;
}
MenuHook &menu_hook() {
    static MenuHook h;
    return h;
}
// Declared without a general body: a new hook type needs its own specialization.
template <typename Hook> Hook &hook_slot();
template <> AppHook &hook_slot<AppHook>() { return app_hook(); }
template <> DialogHook &hook_slot<DialogHook>() { return dialog_hook(); }
template <> MenuHook &hook_slot<MenuHook>() { return menu_hook(); }
} // namespace

int exec_app(QApplication &app) {
    if (app_hook())
        return app_hook()(app);
    return app.exec();
}

int exec_dialog(QDialog *dialog) {
    if (dialog_hook())
        return dialog_hook()(dialog);
    return dialog->exec();
}

QAction *exec_menu(QMenu *menu, const QPoint &pos, QAction *action) {
    if (menu_hook())
        return menu_hook()(menu, pos, action);
    return menu->exec(pos, action);
}

QMessageBox::StandardButton message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                        const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    // The result is cast unchecked, so a dialog hook must return a button value such as
    // QMessageBox::Yes for a box, not QDialog::Accepted.
    return static_cast<QMessageBox::StandardButton>(exec_dialog(&box));
}

template <typename Hook> ScopedHook<Hook>::ScopedHook(Hook hook) : previous_(std::move(hook_slot<Hook>())) {
    hook_slot<Hook>() = std::move(hook);
}

// Hooks must end in reverse order: with A then B installed, ending A first empties the slot, and
// ending B then puts A back.
template <typename Hook> ScopedHook<Hook>::~ScopedHook() { hook_slot<Hook>() = std::move(previous_); }

template class ScopedHook<AppHook>;
template class ScopedHook<DialogHook>;
template class ScopedHook<MenuHook>;
