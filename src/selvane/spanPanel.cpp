/*
 * Keeps the displayed time window in table_data_global.timeInfo and tells receivers when it
 * changed. PeriodSelector announces a window length or an explicit range; SpanPanel stores it with
 * the window's end and mode, then emits the signal that makes receivers act on it. Slider moves,
 * the play button and cursor zooms follow the same order: state first, signal last. running_mode 1
 * is live and 2 is a history window ending at endtime. Window times and lengths are in seconds,
 * while the clock counts microseconds.
 */
#include "spanPanel.h"

#include "modal_runner.h"
#include "sharedState.h"
#include "spanPanel_dateTimeEdit.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <optional>

// ---------------------------------------------------------------- PeriodSelector

PeriodSelector::PeriodSelector() : PeriodSelector(EpochClock(system_epoch_us)) {}

PeriodSelector::PeriodSelector(EpochClock clock) : QWidget(nullptr), clock_(std::move(clock)) {
    initUI();
}

void PeriodSelector::initUI() {
    auto *layout = new QHBoxLayout;
    layout->setSpacing(4);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);

    const int minute = 60, hour = 3600, day = 86400;
    // The order matters: rows of the combo are filled from this list, so an index in one is used
    // as an index in the other, and zooming steps to a neighbour expecting lengths to ascend.
    duration_map = {{QStringLiteral("5min"), 5 * minute},
                    {QStringLiteral("15min"), 15 * minute},
                    {QStringLiteral("30min"), 30 * minute},
                    {QStringLiteral("1h"), hour},
                    {QStringLiteral("2h"), 2 * hour},
                    {QStringLiteral("4h"), 4 * hour},
                    {QStringLiteral("8h"), 8 * hour},
                    {QStringLiteral("12h"), 12 * hour},
                    {QStringLiteral("1d"), day},
                    {QStringLiteral("2d"), 2 * day},
                    {QStringLiteral("3d"), 3 * day},
                    {QStringLiteral("7d"), 7 * day},
                    {QStringLiteral("14d"), 14 * day},
                    {QStringLiteral("30d"), 30 * day},
                    {QStringLiteral("60d"), 60 * day},
                    {QStringLiteral("90d"), 90 * day},
                    {QStringLiteral("180d"), 180 * day},
                    {QStringLiteral("365d"), 365 * day}};

    custom_range_btn = new QPushButton(QStringLiteral("Custom"));
    custom_range_btn->setToolTip(QStringLiteral("Custom Time Range"));
    custom_range_btn->setMinimumWidth(64);
    connect(custom_range_btn, &QPushButton::clicked, this, &PeriodSelector::open_custom_range_dialog);
    layout->addWidget(custom_range_btn);

    combo = new QComboBox;
    combo->setMinimumWidth(80);
    for (const auto &entry : duration_map)
        combo->addItem(entry.first);
    // Connected only after filling, so building the list announces nothing.
    connect(combo, &QComboBox::currentTextChanged, this, &PeriodSelector::combo_changed);
    layout->addWidget(combo);

    // Each key must also be a label in duration_map, or a click on its button would find no row
    // and announce -1 seconds. The position in this list ties a key to its button in
    // common_buttons.
    common_keys = QStringList{QStringLiteral("3d"), QStringLiteral("1d"), QStringLiteral("8h"), QStringLiteral("2h"),
                              QStringLiteral("30min")};
    auto *row = new QWidget;
    auto *row_layout = new QHBoxLayout(row);
    row_layout->setSpacing(2);
    for (const QString &key : common_keys) {
        auto *button = new QPushButton(key);
        button->setMinimumWidth(50);
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, &PeriodSelector::buttonClicked);
        common_buttons.push_back(button);
        row_layout->addWidget(button);
    }
    layout->addWidget(row);

    // Comes last because it runs combo_changed, which needs the filled list and the buttons. The
    // combo starts on its first row, "5min", so this is a real change and also checks the "30min"
    // button.
    set_duration(30 * minute);
}

// Upper bounds are inclusive: "1h" (3600) still gives 1, 3601 gives 5, "8h" (28800) gives 10, "1d"
// gives 15 and "2d" gives 20.
int PeriodSelector::get_fresh_rate(qint64 duration_seconds) {
    if (duration_seconds <= 3600)
        return 1;
    if (duration_seconds <= 7200)
        return 5;
    if (duration_seconds <= 28800)
        return 10;
    if (duration_seconds <= 86400)
        return 15;
    return 20;
}

// Returns -1 for a label that is not in the list; combo_changed relies on this to ignore such
// text.
int PeriodSelector::seconds_of(const QString &label) const {
    for (const auto &entry : duration_map)
        if (entry.first == label)
            return entry.second;
    return -1;
}

void PeriodSelector::announce(const QString &label) {
    const int seconds = seconds_of(label);
    Q_EMIT duration_changed_signal(seconds, get_fresh_rate(seconds));
}

// Reached by a user's choice, a zoom step or set_duration. Choosing "1h" unchecks all the quick
// buttons, since none has that key. setChecked does not emit clicked, so updating the buttons
// cannot lead back into buttonClicked.
void PeriodSelector::combo_changed(const QString &text) {
    if (seconds_of(text) < 0)
        return;
    announce(text);
    for (std::size_t i = 0; i < common_buttons.size(); ++i)
        common_buttons[i]->setChecked(common_keys[int(i)] == text);
}

// Finds the button through sender(), so it works only when run by a button's signal; a direct call
// finds no match and returns.
void PeriodSelector::buttonClicked() {
    const auto it = std::find(common_buttons.begin(), common_buttons.end(), sender());
    if (it == common_buttons.end())
        return;
    // A click toggles a checkable button, so clicking the selected one would leave it unchecked.
    // Setting all of them here restores exactly one checked button.
    for (QPushButton *button : common_buttons)
        button->setChecked(button == *it);
    // The label comes from the key list: a style may add a mnemonic to the button text.
    const QString label = common_keys[int(it - common_buttons.begin())];
    {
        // Without the blocker the new row would run combo_changed and the choice would be
        // announced twice. The announcement is made by hand below, which also covers a click on
        // the period already selected.
        const QSignalBlocker quiet(combo);
        combo->setCurrentIndex(combo->findText(label));
    }
    announce(label);
}

void PeriodSelector::set_duration(int duration_seconds) {
    const auto it = std::find_if(duration_map.begin(), duration_map.end(),
                                 [duration_seconds](const auto &entry) { return entry.second == duration_seconds; });
    if (it == duration_map.end())
        return;
    // Setting the row that is already current emits no signal, so that case calls combo_changed
    // directly. A listed length is therefore announced even when it is unchanged.
    if (combo->currentText() != it->first)
        combo->setCurrentIndex(int(it - duration_map.begin()));
    else
        combo_changed(it->first);
}

// From "30min" (row 2), direction 1 goes to "15min" (row 1) and -1 to "1h" (row 3). At either end
// the clamp gives the same row back, and nothing is announced.
void PeriodSelector::cursor_zoom_in(int direction) {
    const int i = combo->findText(combo->currentText());
    if (i < 0)
        return;
    const int last = int(duration_map.size()) - 1;
    int next;
    if (direction == -1)
        next = std::min(i + 1, last);
    else if (direction == 1)
        next = std::max(i - 1, 0);
    else
        return;
    if (next != i)
        combo->setCurrentIndex(next);
}

// Only proposes and checks a range; the shared settings are read for the proposal but not written.
// An accepted range leaves through custom_range_signal, and the list keeps its current label.
void PeriodSelector::open_custom_range_dialog() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Custom Time Range"));
    auto *layout = new QVBoxLayout(&dialog);

    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    auto *start_edit = new TypedDateTimeEdit(&dialog);
    start_edit->setObjectName(QStringLiteral("start_edit"));
    start_edit->setDisplayFormat(format);
    start_edit->setCalendarPopup(true);
    auto *end_edit = new TypedDateTimeEdit(&dialog);
    end_edit->setObjectName(QStringLiteral("end_edit"));
    end_edit->setDisplayFormat(format);
    end_edit->setCalendarPopup(true);

    // One reading of the clock for both editors, so an unedited proposal spans
    // exactly the current window length.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_() / 1000, Qt::LocalTime);
    end_edit->setDateTime(now);
    start_edit->setDateTime(now.addSecs(-qint64(table_data_global.timeInfo.duration_sec)));

    layout->addWidget(new QLabel(QStringLiteral("Start Time:"), &dialog));
    layout->addWidget(start_edit);
    layout->addWidget(new QLabel(QStringLiteral("End Time:"), &dialog));
    layout->addWidget(end_edit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const qint64 start = start_edit->dateTime().toSecsSinceEpoch();
    const qint64 end = end_edit->dateTime().toSecsSinceEpoch();
    // Equal times are refused too, which keeps start < end for receivers. The dialog has already
    // closed at this point, so the user has to open it again.
    if (end <= start) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Error"),
                    QStringLiteral("End time must be later than start time"));
        return;
    }
    Q_EMIT custom_range_signal(start, end);
}

// ---------------------------------------------------------------- SpanPanel

SpanPanel::SpanPanel() : SpanPanel(EpochClock(system_epoch_us)) {}

// The clock is copied into clock_ because the parameter is moved into initUI afterwards. The icons
// must be loaded before initUI, which puts play_icon on the button, and the connections need the
// widgets it creates.
SpanPanel::SpanPanel(EpochClock clock) : QWidget(nullptr), clock_(clock) {
    play_icon = selvane_icon(QStringLiteral("play.svg"));
    pause_icon = selvane_icon(QStringLiteral("pause.svg"));
    initUI(std::move(clock));

    // Direct on purpose: each handler relies on the receivers having finished
    // when the emitting call returns.
    connect(periodSelector, &PeriodSelector::duration_changed_signal, this, &SpanPanel::duration_changed,
            Qt::DirectConnection);
    connect(periodSelector, &PeriodSelector::custom_range_signal, this, &SpanPanel::on_custom_range,
            Qt::DirectConnection);
    connect(play_button, &QPushButton::clicked, this, &SpanPanel::on_play_button_clicked, Qt::DirectConnection);
    connect(slider, &EpochRuler::changed_endtime_signal, this, &SpanPanel::on_slider_value_changed,
            Qt::DirectConnection);

    // The selector announced "30min" while nobody listened; take it over quietly.
    TimeInfo &time_info = table_data_global.timeInfo;
    // These must match the period that PeriodSelector::initUI selects: 30 minutes is 1800 seconds,
    // for which get_fresh_rate gives 1.
    time_info.duration_sec = 1800;
    time_info.fresh_rate = 1;
}

void SpanPanel::initUI(EpochClock clock) {
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    play_button = new QPushButton;
    is_playing = true;
    play_button->setIcon(play_icon);
    play_button->setIconSize(QSize(45, 45));
    play_button->setFixedSize(50, 50);
    play_button->setFlat(true);
    play_button->setStyleSheet(QStringLiteral("QPushButton {background: transparent; border: none;} "
                                              "QPushButton:pressed {background: rgba(0,0,0,30); border-radius:4px;}"));
    layout->addWidget(play_button, 0, Qt::AlignVCenter);

    slider = new EpochRuler(clock);
    slider->setMinimumHeight(40);
    slider->setMinimumWidth(300);
    slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(slider, 5);

    periodSelector = new PeriodSelector(std::move(clock));
    periodSelector->setMinimumWidth(300);
    periodSelector->setMaximumWidth(400);
    periodSelector->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(periodSelector, 0, Qt::AlignVCenter);

    // The widgets were created without a parent; installing the layout makes them children of this
    // panel, which then deletes them.
    setLayout(layout);
}

// Changes only the flag, icon and mode, which must stay in step. Callers set endtime and emit the
// signal themselves.
void SpanPanel::show_history() {
    is_playing = false;
    play_button->setIcon(pause_icon);
    table_data_global.timeInfo.running_mode = 2;
}

void SpanPanel::show_live() {
    table_data_global.timeInfo.running_mode = 1;
    is_playing = true;
    play_button->setIcon(play_icon);
}

// Branches on is_playing, which show_history and show_live keep in step with the mode. Resuming
// changes nothing here: the slider's -1 reaches on_slider_value_changed, which does the switch.
void SpanPanel::on_play_button_clicked() {
    if (is_playing) {
        // The paused window ends where the feed last put it; endtime stays.
        show_history();
        // From now on the slider measures from that window, not from the clock
        // (before any sample the window ends at the moment of the pause).
        const std::optional<qint64> end = table_data_global.timeInfo.endtime;
        // endtime can still be -1 after a return to live, so a negative value counts as no sample
        // yet. The clock's microseconds are divided by 1e6 to get seconds.
        slider->moveTimeValue(end && *end >= 0 ? double(*end) : double(clock_()) / 1e6);
        Q_EMIT set_history_mode_signal();
    } else {
        // The slider answers with -1 inside this call, which returns to live.
        slider->setValueToNow();
    }
}

void SpanPanel::on_slider_value_changed(qint64 endtime) {
    TimeInfo &time_info = table_data_global.timeInfo;
    if (endtime >= 0) {
        if (time_info.running_mode == 1)
            show_history();
        time_info.endtime = endtime;
        Q_EMIT read_history_data_signal();
    } else {
        // Stored before the signal because live receivers run inside it. The signal goes out even
        // when the mode is already live, so the feed restarts with the current settings.
        time_info.endtime = endtime;
        if (time_info.running_mode != 1)
            show_live();
        Q_EMIT time_ctrl_change_signal();
    }
}

// Stores the length directly instead of going through duration_changed, as it need not be a listed
// period. A range from 1000 to 8200 gives 7200 seconds and a refresh of 5. The selector is
// untouched, so a later zoom steps from its label.
void SpanPanel::on_custom_range(qint64 start_ts, qint64 end_ts) {
    TimeInfo &time_info = table_data_global.timeInfo;
    show_history();
    time_info.endtime = end_ts;
    // The window length is an int; a range longer than that holds is cut to the
    // longest window rather than wrapping to a negative one.
    const qint64 duration = std::min<qint64>(std::max<qint64>(end_ts - start_ts, 1), std::numeric_limits<int>::max());
    time_info.duration_sec = int(duration);
    time_info.fresh_rate = PeriodSelector::get_fresh_rate(duration);
    slider->moveTimeValue(double(end_ts));
    Q_EMIT read_history_data_signal();
}

// The mode and endtime must be set before the selector is called: in live mode duration_changed
// would emit time_ctrl_change_signal instead of a history read, and receivers would see the old
// end.
void SpanPanel::cursor_zoom_in(int direction, qint64 cursor_time) {
    TimeInfo &time_info = table_data_global.timeInfo;
    if (time_info.running_mode == 1)
        show_history();
    time_info.endtime = cursor_time;
    slider->moveTimeValue(double(cursor_time));

    // The selector's announcement runs duration_changed, which (now in history)
    // reads the window once; read here only when it announced nothing.
    period_announced_ = false;
    // Direction 0 keeps the length and only moves the window's end. A listed length such as 1800
    // is announced again and read that way; a custom one such as 5000 matches no entry, so the
    // read below does it.
    if (direction == 0)
        periodSelector->set_duration(time_info.duration_sec);
    else
        periodSelector->cursor_zoom_in(direction);
    if (!period_announced_)
        Q_EMIT read_history_data_signal();
}

// Stores both values before emitting, as receivers read them during the signal. Live restarts with
// the new length, history reads its window again, and any other mode only stores the values.
void SpanPanel::duration_changed(int duration_seconds, int fresh_rate) {
    TimeInfo &time_info = table_data_global.timeInfo;
    time_info.duration_sec = duration_seconds;
    time_info.fresh_rate = fresh_rate;
    period_announced_ = true;
    if (time_info.running_mode == 1)
        Q_EMIT time_ctrl_change_signal();
    else if (time_info.running_mode == 2)
        Q_EMIT read_history_data_signal();
}

int spanPanel_main(int argc, char **argv) {
    // Qt requires both scaling attributes to be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    SpanPanel panel;
    panel.resize(1300, panel.sizeHint().height()); // the width it has in the viewer
    panel.show();
    return exec_app(app);
}
