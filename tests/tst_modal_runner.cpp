/*
 * Checks that dialogs, menus and message boxes run through exec_dialog, exec_menu and message_box
 * give back the answer chosen, and that scoped hooks can answer in their place. Without a hook, a
 * timer is queued before the blocking call, so the answer arrives while that call is running its
 * loop. With a hook, the call returns the hook's value directly, for as long as the hook object
 * lives.
 */
#include "modal_runner.h"

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QTest>
#include <QTimer>

class TestModalRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialogAcceptedAndRejected() {
        for (bool accept : {true, false}) {
            QDialog dialog;
            QTimer::singleShot(0, &dialog, [&] { accept ? dialog.accept() : dialog.reject(); });
            QCOMPARE(exec_dialog(&dialog), accept ? int(QDialog::Accepted) : int(QDialog::Rejected));
        }
    }

    void dialogEscapeRejects() {
        QDialog dialog;
        QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
        QCOMPARE(exec_dialog(&dialog), int(QDialog::Rejected));
    }

    void menuClosedWithoutChoiceGivesNull() {
        QMenu menu;
        menu.addAction(QStringLiteral("One"));
        QTimer::singleShot(50, &menu, [&] { menu.close(); });
        QCOMPARE(exec_menu(&menu, QPoint(10, 10)), static_cast<QAction *>(nullptr));
    }

    void menuChoiceIsReturnedAndTriggered() {
        QMenu menu;
        QAction *one = menu.addAction(QStringLiteral("One"));
        QAction *two = menu.addAction(QStringLiteral("Two"));
        bool triggered = false;
        // The flag is set while exec_menu is still running, so the check after the call shows that
        // the action's signal fired as well as the action being returned.
        connect(two, &QAction::triggered, this, [&] { triggered = true; });
        QTimer::singleShot(50, &menu, [&] {
            menu.setActiveAction(two);
            QTest::keyClick(&menu, Qt::Key_Return);
        });
        QCOMPARE(exec_menu(&menu, QPoint(10, 10), one), two);
        QVERIFY(triggered);
    }

    void hooksAnswerWithoutALoopAndAreRestored() {
        QDialog dialog;
        QMenu menu;
        QAction *a = menu.addAction(QStringLiteral("A"));
        {
            ScopedDialogHook dh([](QDialog *) { return int(QDialog::Accepted); });
            ScopedMenuHook mh([a](QMenu *, const QPoint &, QAction *) { return a; });
            QCOMPARE(exec_dialog(&dialog), int(QDialog::Accepted));
            QCOMPARE(exec_menu(&menu, QPoint()), a);
            {
                // The inner hook answers only inside its own block; the next call outside must
                // give Accepted again, not 7.
                ScopedDialogHook inner([](QDialog *) { return 7; });
                QCOMPARE(exec_dialog(&dialog), 7);
            }
            QCOMPARE(exec_dialog(&dialog), int(QDialog::Accepted));
            // message_box goes through the dialog hook too, so the hook's integer comes back cast
            // to a button type.
            QCOMPARE(message_box(nullptr, QMessageBox::Warning, QStringLiteral("T"), QStringLiteral("x")),
                     QMessageBox::StandardButton(QDialog::Accepted));
        }
        QTimer::singleShot(0, &dialog, [&] { dialog.reject(); });
        QCOMPARE(exec_dialog(&dialog), int(QDialog::Rejected));
    }

    void messageBoxReturnsTheButton() {
        ScopedDialogHook dh([](QDialog *d) {
            auto *box = qobject_cast<QMessageBox *>(d);
            // The -1 matches no expected button, so the test also fails if the hook is given
            // something other than a box with this title.
            return box && box->windowTitle() == QStringLiteral("Question") ? int(QMessageBox::Yes) : -1;
        });
        QCOMPARE(message_box(nullptr, QMessageBox::Question, QStringLiteral("Question"), QStringLiteral("?"),
                             QMessageBox::Yes | QMessageBox::No),
                 QMessageBox::Yes);
    }
};

QTEST_MAIN(TestModalRunner)
#include "tst_modal_runner.moc"
